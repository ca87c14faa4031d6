// The plain records that all parts of the agent pass around, with their JSON forms: members in a fixed
// order, every member always written, identifiers in short form, times in RFC 3339, lists that were never
// filled as null.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/entity_id.h"
#include "domain/task_state.h"
#include "util/error.h"
#include "util/time.h"

namespace nolvo::domain {

using Json = nlohmann::ordered_json;

struct TriggerId {
  EntityId ProjectId;
  EntityId TriggerId;
  std::string String() const;  // "{project trigger}"
  friend auto operator<=>(const struct TriggerId&, const struct TriggerId&) = default;
  friend bool operator==(const struct TriggerId&, const struct TriggerId&) = default;
};

struct ExporterId {
  EntityId ProjectId;
  EntityId ExporterId;
  std::string String() const;  // "{project exporter}"
  friend auto operator<=>(const struct ExporterId&, const struct ExporterId&) = default;
  friend bool operator==(const struct ExporterId&, const struct ExporterId&) = default;
};

Result<TriggerId> NewTriggerIdFrom(std::string_view projectId, std::string_view triggerId);
Result<ExporterId> NewExporterIdFrom(std::string_view projectId, std::string_view exporterId);

struct TriggerSettings {
  TriggerId ID;
  std::string Name;
};

struct ExporterSettings {
  ExporterId ID;
  std::string Name;
};

struct Project {
  std::string ID;
  std::string Name;
  std::optional<std::vector<TriggerSettings>> Triggers;
  std::optional<std::vector<ExporterSettings>> Exporters;
};

// WaitingForFolder: the agent's folder is away (missing, not mounted, dead, replaced); the record's StatusReason
// says why, and the agent tries again until it is back.
enum class StatusType : int { Idle = 0, Running = 1, Stopping = 2, WaitingForLock = 3, WaitingForFolder = 4 };
std::string String(StatusType s);
// How an agent reports each new status of its own; may be empty.
using StatusCallback = std::function<void(StatusType)>;

struct Trigger {
  TriggerId ID;
  std::string Name;
  std::string ProjectName;
  bool Enabled = false;
  std::string Folder;
  StatusType Status = StatusType::Idle;
  std::string StatusReason;  // why the agent waits for its folder; empty otherwise
};

struct Exporter {
  ExporterId ID;
  std::string Name;
  std::string ProjectName;
  std::string Folder;
  bool ExportAllTasks = false;
  bool Enabled = false;
  StatusType Status = StatusType::Idle;
  std::string StatusReason;  // why the agent waits for its folder; empty otherwise
};

namespace ClientAction {
inline constexpr std::string_view UploadFileContent = "upload-file-content";
inline constexpr std::string_view Validation = "validation";
inline constexpr std::string_view Export = "export";
}  // namespace ClientAction

struct FileTaskState {
  std::string File;
  domain::TriggerId TriggerId;
  EntityId TaskId;
  nolvo::Time TaskCreatedAt;
  std::string TaskState;
  std::string TaskClientAction;
  nolvo::Time TaskStateUpdateTime;
};

// A record's new task state and client action; `movedTo` is the file's new path when it moved with the change
// (empty when it did not), which the record takes in the same write.
struct StateChange {
  std::string file, state, clientAction, movedTo;
};

// A task as the service reports it.
struct Task {
  EntityId ID;
  std::string CollectionID;
  std::string ProjectID;
  std::string State;  // a TaskState value, stored as the service sends it
  std::string ClientAction;
};

// What uploading a file as a new task needs to know about the file.
struct UploadFileInfo {
  std::string Path;  // full path, as found in the watched folder
  std::string Name;  // base name
  nolvo::Time Created;
  nolvo::Time Modified;
};

namespace EventType {
inline constexpr std::string_view TriggerSuccess = "trigger-success";
inline constexpr std::string_view TriggerError = "trigger-error";
inline constexpr std::string_view ExporterSuccess = "exporter-success";
inline constexpr std::string_view ExporterError = "exporter-error";
}  // namespace EventType

struct TriggerSuccessEventInfo {
  domain::TriggerId TriggerId;
  std::string ProjectName, TriggerName, Folder, File;
  EntityId TaskId;
};

struct TriggerErrorEventInfo {
  domain::TriggerId TriggerId;
  std::string ProjectName, TriggerName, Folder, File, Error;
};

struct ExporterSuccessEventInfo {
  domain::ExporterId ExporterId;
  std::string ProjectName, ExporterName;
  EntityId TaskId;
  std::string Folder;
  std::optional<std::vector<std::string>> Files;
};

struct ExporterErrorEventInfo {
  domain::ExporterId ExporterId;
  std::string ProjectName, ExporterName;
  EntityId TaskId;
  std::string Folder;
  std::optional<std::vector<std::string>> Files;
  std::string Error;
};

// The details of an event, of the kind its type names; none for a type of no known kind. The fields of each kind
// are listed in domain/event_shape.h.
using EventDetails = std::variant<std::monostate, TriggerSuccessEventInfo, TriggerErrorEventInfo,
                                  ExporterSuccessEventInfo, ExporterErrorEventInfo>;

// Its JSON form carries all four detail records, the three that its details are not of empty.
struct Event {
  EntityId ID;
  nolvo::Time Time;
  std::string EventType;
  EventDetails Details;
};

Event NewTriggerSuccessEvent(const Trigger& trigger, const EntityId& taskId, std::string file);
Event NewExporterSuccessEvent(const Exporter& exporter, const EntityId& taskId,
                              std::optional<std::vector<std::string>> files);
Event NewExporterErrorEvent(const Exporter& exporter, const EntityId& taskId,
                            std::optional<std::vector<std::string>> files, std::string error);

struct APIContext {
  std::string Name;
  std::string URL;
  std::string ClientID;
  std::string ClientSecret;
  int WorkflowVersion = 0;
};

struct FileExportSpec {
  std::string Folder, FileName, Source, Content, URL;
};
struct DocumentExportSpec {
  std::optional<std::vector<FileExportSpec>> Files;
};
struct TaskExportSpec {
  std::optional<std::vector<DocumentExportSpec>> Documents;
};

// JSON forms. The readers throw nlohmann's exceptions (and std::runtime_error for a bad identifier); use
// FromJson/ParseJson to get errors as values.
#define NOLVO_DOMAIN_JSON(T)           \
  void to_json(Json& j, const T& v);   \
  void from_json(const Json& j, T& v); \
  void to_json(nlohmann::json& j, const T& v);
NOLVO_DOMAIN_JSON(TriggerId)
NOLVO_DOMAIN_JSON(ExporterId)
NOLVO_DOMAIN_JSON(TriggerSettings)
NOLVO_DOMAIN_JSON(ExporterSettings)
NOLVO_DOMAIN_JSON(Project)
NOLVO_DOMAIN_JSON(Trigger)
NOLVO_DOMAIN_JSON(Exporter)
NOLVO_DOMAIN_JSON(FileTaskState)
NOLVO_DOMAIN_JSON(TriggerSuccessEventInfo)
NOLVO_DOMAIN_JSON(TriggerErrorEventInfo)
NOLVO_DOMAIN_JSON(ExporterSuccessEventInfo)
NOLVO_DOMAIN_JSON(ExporterErrorEventInfo)
NOLVO_DOMAIN_JSON(Event)
NOLVO_DOMAIN_JSON(FileExportSpec)
NOLVO_DOMAIN_JSON(DocumentExportSpec)
NOLVO_DOMAIN_JSON(TaskExportSpec)
#undef NOLVO_DOMAIN_JSON

// A time as its JSON string and back (the zero time is "0001-01-01T00:00:00Z").
void TimeToJson(Json& j, const Time& t);
Time TimeFromJson(const Json& j);

// Runs a JSON reader and turns its exceptions into errors: a bad identifier gives ErrInvalidEntityId.
template <typename T>
Result<T> FromJson(const Json& j);
template <typename T>
Result<T> ParseJson(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
  return FromJson<T>(j);
}

Status CatchJsonErrors(const std::function<void()>& read);

template <typename T>
Result<T> FromJson(const Json& j) {
  T value{};
  if (auto s = CatchJsonErrors([&] { value = j.get<T>(); }); !s) return std::unexpected(s.error());
  return value;
}

}  // namespace nolvo::domain
