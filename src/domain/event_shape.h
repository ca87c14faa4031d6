// The fields of an event's four detail kinds, each named once: its member of the detail record's JSON object, its
// column of table events and the member of the record that holds it. Every form of an event (the JSON tree, the
// fast JSON text, the table row) is read and written by walking these lines, so a field added to a kind is one
// line here and one member of the record.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "domain/records.h"

namespace nolvo::domain {

template <typename Info, typename Value>
struct EventField {
  std::string_view json;
  // An identifier pair keeps its project in column project_id and its second half here.
  std::string_view column;
  Value Info::*member;
};

// For each kind: the event type that holds it, the member of the event's JSON that carries it, and its fields in
// the order of its JSON members.
template <typename Info>
struct EventShape;

template <>
struct EventShape<TriggerSuccessEventInfo> {
  using I = TriggerSuccessEventInfo;
  static constexpr std::string_view type = EventType::TriggerSuccess;
  static constexpr std::string_view json = "triggerSuccessInfo";
  static constexpr std::tuple fields{
      EventField{"triggerId", "trigger_id", &I::TriggerId},
      EventField{"projectName", "project_name", &I::ProjectName},
      EventField{"triggerName", "trigger_name", &I::TriggerName},
      EventField{"folder", "folder", &I::Folder},
      EventField{"file", "source_file", &I::File},
      EventField{"taskId", "task_id", &I::TaskId},
  };
};

template <>
struct EventShape<TriggerErrorEventInfo> {
  using I = TriggerErrorEventInfo;
  static constexpr std::string_view type = EventType::TriggerError;
  static constexpr std::string_view json = "triggerErrorInfo";
  static constexpr std::tuple fields{
      EventField{"triggerId", "trigger_id", &I::TriggerId},
      EventField{"projectName", "project_name", &I::ProjectName},
      EventField{"triggerName", "trigger_name", &I::TriggerName},
      EventField{"folder", "folder", &I::Folder},
      EventField{"file", "source_file", &I::File},
      EventField{"error", "error", &I::Error},
  };
};

template <>
struct EventShape<ExporterSuccessEventInfo> {
  using I = ExporterSuccessEventInfo;
  static constexpr std::string_view type = EventType::ExporterSuccess;
  static constexpr std::string_view json = "exporterSuccessInfo";
  static constexpr std::tuple fields{
      EventField{"exporterId", "exporter_id", &I::ExporterId},
      EventField{"projectName", "project_name", &I::ProjectName},
      EventField{"exporterName", "exporter_name", &I::ExporterName},
      EventField{"taskId", "task_id", &I::TaskId},
      EventField{"folder", "folder", &I::Folder},
      EventField{"files", "destination_files", &I::Files},
  };
};

template <>
struct EventShape<ExporterErrorEventInfo> {
  using I = ExporterErrorEventInfo;
  static constexpr std::string_view type = EventType::ExporterError;
  static constexpr std::string_view json = "exporterErrorInfo";
  static constexpr std::tuple fields{
      EventField{"exporterId", "exporter_id", &I::ExporterId},
      EventField{"projectName", "project_name", &I::ProjectName},
      EventField{"exporterName", "exporter_name", &I::ExporterName},
      EventField{"taskId", "task_id", &I::TaskId},
      EventField{"folder", "folder", &I::Folder},
      EventField{"files", "destination_files", &I::Files},
      EventField{"error", "error", &I::Error},
  };
};

template <typename Info>
inline constexpr std::size_t kEventFieldCount =
    std::tuple_size_v<std::remove_const_t<decltype(EventShape<Info>::fields)>>;

// Calls `visit` with each field of `Info`, in order.
template <typename Info, typename Visit>
constexpr void ForEachEventField(Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, EventShape<Info>::fields);
}

// Calls `visit` with a value of std::type_identity<Info> for each detail kind, in the order of the event's JSON.
template <typename Visit>
constexpr void ForEachEventKind(Visit&& visit) {
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (visit(std::type_identity<std::variant_alternative_t<K + 1, EventDetails>>{}), ...);
  }
  (std::make_index_sequence<std::variant_size_v<EventDetails> - 1>{});
}

// The details an event holds when they are of kind `Info`, else null.
template <typename Info>
const Info* DetailsOf(const Event& event) {
  return std::get_if<Info>(&event.Details);
}

}  // namespace nolvo::domain
