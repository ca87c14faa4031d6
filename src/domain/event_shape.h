// The fields of an event's four detail kinds, each named once: its member of the detail record's JSON object, its
// column of table events and the member of the record that holds it. Every form of an event (the JSON tree, the
// fast JSON text, the table row) is read and written by walking these lines, so a field added to a kind is one
// line here and one member of the record.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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

// The fields that both trigger kinds have, and those that both exporter kinds have, in the order of their JSON
// members.
template <typename I>
inline constexpr std::tuple kTriggerEventFields{
    EventField{"triggerId", "trigger_id", &I::TriggerId},
    EventField{"projectName", "project_name", &I::ProjectName},
    EventField{"triggerName", "trigger_name", &I::TriggerName},
    EventField{"folder", "folder", &I::Folder},
    EventField{"file", "source_file", &I::File},
};
template <typename I>
inline constexpr std::tuple kExporterEventFields{
    EventField{"exporterId", "exporter_id", &I::ExporterId},
    EventField{"projectName", "project_name", &I::ProjectName},
    EventField{"exporterName", "exporter_name", &I::ExporterName},
    EventField{"taskId", "task_id", &I::TaskId},
    EventField{"folder", "folder", &I::Folder},
    EventField{"files", "destination_files", &I::Files},
};

template <typename Fields>
struct EventKindShape {
  std::string_view type;  // the event type whose events hold the kind
  std::string_view json;  // the member of the event's JSON that carries it
  Fields fields;          // in the order of its JSON members
};

// The shape of each of the four kinds; other types have none.
template <typename Info>
inline constexpr auto kEventShape = nullptr;

template <>
inline constexpr auto kEventShape<TriggerSuccessEventInfo> =
    EventKindShape{EventType::TriggerSuccess, "triggerSuccessInfo",
                   std::tuple_cat(kTriggerEventFields<TriggerSuccessEventInfo>,
                                  std::tuple{EventField{"taskId", "task_id", &TriggerSuccessEventInfo::TaskId}})};
template <>
inline constexpr auto kEventShape<TriggerErrorEventInfo> =
    EventKindShape{EventType::TriggerError, "triggerErrorInfo",
                   std::tuple_cat(kTriggerEventFields<TriggerErrorEventInfo>,
                                  std::tuple{EventField{"error", "error", &TriggerErrorEventInfo::Error}})};
template <>
inline constexpr auto kEventShape<ExporterSuccessEventInfo> =
    EventKindShape{EventType::ExporterSuccess, "exporterSuccessInfo", kExporterEventFields<ExporterSuccessEventInfo>};
template <>
inline constexpr auto kEventShape<ExporterErrorEventInfo> =
    EventKindShape{EventType::ExporterError, "exporterErrorInfo",
                   std::tuple_cat(kExporterEventFields<ExporterErrorEventInfo>,
                                  std::tuple{EventField{"error", "error", &ExporterErrorEventInfo::Error}})};

template <typename Info>
inline constexpr std::size_t kEventFieldCount = std::tuple_size_v<decltype(kEventShape<Info>.fields)>;

// Calls `visit` with each field of `Info`, in order.
template <typename Info, typename Visit>
constexpr void ForEachEventField(Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field), ...); }, kEventShape<Info>.fields);
}

// Calls `visit` with a value of std::type_identity<Info> for each detail kind, in the order of the event's JSON.
template <typename Visit>
constexpr void ForEachEventKind(Visit&& visit) {
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (visit(std::type_identity<std::variant_alternative_t<K + 1, EventDetails>>{}), ...);
  }
  (std::make_index_sequence<std::variant_size_v<EventDetails> - 1>{});
}

}  // namespace nolvo::domain
