/*
 * Makes identifier pairs and events, and turns records into JSON trees and back. The JSON library
 * calls the to_json and from_json overloads, so a record that holds other records converts them
 * through their own overloads. Reading updates the record it is given: plain fields survive a
 * missing or null member, while lists and times follow rules of their own. Event details are not
 * spelled out here but walked through kEventShape, which the direct text writer uses too. Failures
 * while reading are thrown, and CatchJsonErrors turns them into a Status for callers that want
 * one.
 */
#include "domain/records.h"

#include <stdexcept>

#include "domain/event_shape.h"
#include "domain/json_text.h"

namespace nolvo::domain {

namespace {

// Built by appending: `"{" + text` trips GCC 12's false overlap warning (-Wrestrict) at -O3.
std::string Braced(const std::string& first, const std::string& second) {
  // The 3 is for the two braces and the space: "a" and "b" give "{a b}", five bytes.
  std::string out;
  out.reserve(first.size() + second.size() + 3);
  out += '{';
  out += first;
  out += ' ';
  out += second;
  out += '}';
  return out;
}

}  // namespace

std::string TriggerId::String() const { return Braced(ProjectId.String(), TriggerId.String()); }
std::string ExporterId::String() const { return Braced(ProjectId.String(), ExporterId.String()); }

// The project half is parsed first, so when both halves are invalid the caller gets the error of
// the project.
Result<TriggerId> NewTriggerIdFrom(std::string_view projectId, std::string_view triggerId) {
  auto p = NewEntityIdFrom(projectId);
  if (!p) return std::unexpected(p.error());
  auto t = NewEntityIdFrom(triggerId);
  if (!t) return std::unexpected(t.error());
  return TriggerId{*p, *t};
}

Result<ExporterId> NewExporterIdFrom(std::string_view projectId, std::string_view exporterId) {
  auto p = NewEntityIdFrom(projectId);
  if (!p) return std::unexpected(p.error());
  auto e = NewEntityIdFrom(exporterId);
  if (!e) return std::unexpected(e.error());
  return ExporterId{*p, *e};
}

// Switches on the number because the JSON readers cast whatever integer they find into a
// StatusType. A value outside 0 to 4, say 9, is therefore possible and comes out as "Unknown".
std::string String(StatusType s) {
  switch (static_cast<int>(s)) {
    case 0: return "Idle";
    case 1: return "Running";
    case 2: return "Stopping";
    case 3: return "WaitingForLock";
    case 4: return "WaitingForFolder";
    default: return "Unknown";
  }
}

namespace {

// The part common to new events: a fresh random identifier and the current time. Details is left
// as a default event has it, so the caller must set the record that belongs to `type`; the JSON
// reader and writer pair the two through kEventShape.
Event NewEvent(std::string_view type) {
  Event e;
  e.ID = EntityId::NewRandom();
  e.Time = nolvo::Time::Now();
  e.EventType = std::string(type);
  return e;
}

// A null member reads as a missing one: the field keeps the value it has.
template <typename T>
void ReadOptional(const Json& j, const std::string& key, T& out) {
  // A null `j` has no members to find, so it too leaves the field alone. A member of the wrong
  // type makes get_to throw.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// Lists: null when never filled, an array otherwise; a missing or null member reads as never filled.
template <typename T>
void ReadList(const Json& j, const std::string& key, std::optional<std::vector<T>>& out) {
  // Unlike ReadOptional, a missing member clears what the list held before. An empty array is not
  // the same as null: it gives a list that is present and has no entries.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
    return;
  }
  // The whole vector is read before it is assigned, so an entry that throws leaves the old list in
  // place.
  out = it->get<std::vector<T>>();
}

// Starts from an explicit array so that a filled but empty list is written as [] and stays
// distinct from null, which ReadList would read back as never filled.
template <typename T>
Json ListToJson(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  Json arr = Json::array();
  for (const auto& v : *list) arr.push_back(v);
  return arr;
}

// Null passes on purpose: the finds that follow match nothing in it, so it reads like an object
// without members. Other non-objects, such as a number or an array, are rejected here with the
// type named in the message.
void RequireObject(const Json& j) {
  if (!j.is_object() && !j.is_null())
    throw std::invalid_argument("cannot unmarshal " + std::string(j.type_name()) + " into an object");
}

}  // namespace

// The record is initialised by position, so the values must stay in the order in which its members
// are declared; the task comes last here, but before the folder in the exporter records.
Event NewTriggerSuccessEvent(const Trigger& trigger, const EntityId& taskId, std::string file) {
  Event e = NewEvent(EventType::TriggerSuccess);
  e.Details =
      TriggerSuccessEventInfo{trigger.ID, trigger.ProjectName, trigger.Name, trigger.Folder, std::move(file), taskId};
  return e;
}

// `files` is passed on as it is: nullopt shows up in the event's JSON as null, an empty list as
// [].
Event NewExporterSuccessEvent(const Exporter& exporter, const EntityId& taskId,
                              std::optional<std::vector<std::string>> files) {
  Event e = NewEvent(EventType::ExporterSuccess);
  e.Details = ExporterSuccessEventInfo{exporter.ID, exporter.ProjectName, exporter.Name,
                                       taskId,      exporter.Folder,      std::move(files)};
  return e;
}

Event NewExporterErrorEvent(const Exporter& exporter, const EntityId& taskId,
                            std::optional<std::vector<std::string>> files, std::string error) {
  Event e = NewEvent(EventType::ExporterError);
  e.Details = ExporterErrorEventInfo{exporter.ID,     exporter.ProjectName, exporter.Name,   taskId,
                                     exporter.Folder, std::move(files),     std::move(error)};
  return e;
}

std::string JsonText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void TimeToJson(Json& j, const nolvo::Time& t) { j = FormatRFC3339(t); }

// Null gives a default time, so a null member overwrites the field, whereas the callers skip a
// missing one. Text that does not parse is thrown with the parser's message.
nolvo::Time TimeFromJson(const Json& j) {
  if (j.is_null()) return {};
  auto t = ParseRFC3339(j.get<std::string>());
  if (!t) throw std::invalid_argument(t.error().Text());
  return *t;
}

// Runs `read` and turns what it throws into a failed Status. Whatever `read` had already filled in
// before the throw stays filled in.
Status CatchJsonErrors(const std::function<void()>& read) {
  try {
    read();
    return Ok();
  } catch (const std::runtime_error& e) {
    // An exception carries only text, so the identifier error is recognised by its message and
    // returned as the original error value, not as a new one with the same words. This handler
    // must stand before the one for std::exception, which would otherwise take runtime errors too.
    // The library's own exceptions and invalid_argument are not runtime errors and go to the
    // second handler.
    if (std::string_view(e.what()) == ErrInvalidEntityId.Text()) return Fail(ErrInvalidEntityId);
    return Fail("{}", e.what());
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
}

// Both JSON flavours write the same text; the plain one goes through the ordered one to keep member order
// where it matters (the ordered form is what crosses into the user interface).
#define NOLVO_PLAIN_TO_JSON(T) \
  void to_json(nlohmann::json& j, const T& v) { j = nlohmann::json::parse(JsonText(Json(v))); }

// A braced list of pairs that start with a string becomes an object. The event text writer has
// these two keys as literals of its own, so names and order must change in both places.
void to_json(Json& j, const TriggerId& v) { j = Json{{"projectId", v.ProjectId}, {"triggerId", v.TriggerId}}; }
void from_json(const Json& j, TriggerId& v) {
  RequireObject(j);
  ReadOptional(j, "projectId", v.ProjectId);
  ReadOptional(j, "triggerId", v.TriggerId);
}

void to_json(Json& j, const ExporterId& v) { j = Json{{"projectId", v.ProjectId}, {"exporterId", v.ExporterId}}; }
void from_json(const Json& j, ExporterId& v) {
  RequireObject(j);
  ReadOptional(j, "projectId", v.ProjectId);
  ReadOptional(j, "exporterId", v.ExporterId);
}

void to_json(Json& j, const TriggerSettings& v) { j = Json{{"id", v.ID}, {"name", v.Name}}; }
void from_json(const Json& j, TriggerSettings& v) {
  RequireObject(j);
  ReadOptional(j, "id", v.ID);
  ReadOptional(j, "name", v.Name);
}

void to_json(Json& j, const ExporterSettings& v) { j = Json{{"id", v.ID}, {"name", v.Name}}; }
void from_json(const Json& j, ExporterSettings& v) {
  RequireObject(j);
  ReadOptional(j, "id", v.ID);
  ReadOptional(j, "name", v.Name);
}

void to_json(Json& j, const Project& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  // A project whose triggers were never filled writes null here, one with none writes [], and
  // reading keeps the difference.
  j["triggers"] = ListToJson(v.Triggers);
  j["exporters"] = ListToJson(v.Exporters);
}
void from_json(const Json& j, Project& v) {
  RequireObject(j);
  ReadOptional(j, "id", v.ID);
  ReadOptional(j, "name", v.Name);
  ReadList(j, "triggers", v.Triggers);
  ReadList(j, "exporters", v.Exporters);
}

void to_json(Json& j, const Trigger& v) {
  // The status travels as its number, so renumbering StatusType changes the meaning of JSON
  // already written. These keys use underscores, unlike the identifier pairs, and from_json must
  // spell them the same way.
  j = Json{{"id", v.ID},         {"name", v.Name},     {"project_name", v.ProjectName},
           {"enabled", v.Enabled}, {"folder", v.Folder}, {"status", static_cast<int>(v.Status)},
           {"status_reason", v.StatusReason}};
}
void from_json(const Json& j, Trigger& v) {
  RequireObject(j);
  ReadOptional(j, "id", v.ID);
  ReadOptional(j, "name", v.Name);
  ReadOptional(j, "project_name", v.ProjectName);
  ReadOptional(j, "enabled", v.Enabled);
  ReadOptional(j, "folder", v.Folder);
  // Read as an int and cast without a range check; an unknown number is kept and String names it
  // "Unknown".
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) v.Status = static_cast<StatusType>(it->get<int>());
  ReadOptional(j, "status_reason", v.StatusReason);
}

void to_json(Json& j, const Exporter& v) {
  j = Json{{"id", v.ID},
           {"name", v.Name},
           {"project_name", v.ProjectName},
           {"folder", v.Folder},
           {"export_all_tasks", v.ExportAllTasks},
           {"enabled", v.Enabled},
           {"status", static_cast<int>(v.Status)},
           {"status_reason", v.StatusReason}};
}
void from_json(const Json& j, Exporter& v) {
  RequireObject(j);
  ReadOptional(j, "id", v.ID);
  ReadOptional(j, "name", v.Name);
  ReadOptional(j, "project_name", v.ProjectName);
  ReadOptional(j, "folder", v.Folder);
  ReadOptional(j, "export_all_tasks", v.ExportAllTasks);
  ReadOptional(j, "enabled", v.Enabled);
  if (auto it = j.find("status"); it != j.end() && !it->is_null()) v.Status = static_cast<StatusType>(it->get<int>());
  ReadOptional(j, "status_reason", v.StatusReason);
}

void to_json(Json& j, const FileTaskState& v) {
  j = Json::object();
  j["file"] = v.File;
  j["triggerId"] = v.TriggerId;
  j["taskId"] = v.TaskId;
  // The index expression creates the member at this point, which fixes its place in the order, and
  // TimeToJson then fills it through the reference.
  TimeToJson(j["taskCreatedAt"], v.TaskCreatedAt);
  j["taskState"] = v.TaskState;
  j["taskClientAction"] = v.TaskClientAction;
  TimeToJson(j["taskStateUpdateTime"], v.TaskStateUpdateTime);
}
void from_json(const Json& j, FileTaskState& v) {
  RequireObject(j);
  ReadOptional(j, "file", v.File);
  ReadOptional(j, "triggerId", v.TriggerId);
  ReadOptional(j, "taskId", v.TaskId);
  if (auto it = j.find("taskCreatedAt"); it != j.end()) v.TaskCreatedAt = TimeFromJson(*it);
  ReadOptional(j, "taskState", v.TaskState);
  ReadOptional(j, "taskClientAction", v.TaskClientAction);
  if (auto it = j.find("taskStateUpdateTime"); it != j.end()) v.TaskStateUpdateTime = TimeFromJson(*it);
}

namespace {

// A detail record's member as JSON and back: lists as ListToJson and ReadList have them, the rest as their own
// JSON forms.
template <typename T>
Json MemberJson(const T& v) {
  // Parentheses, not braces: the library can take a braced single value as a list and wrap it in
  // an array.
  return Json(v);
}
// For a list of strings both overloads fit equally well, and the one that is not a template wins.
// The ReadMember pair below relies on the same rule.
Json MemberJson(const std::optional<std::vector<std::string>>& v) { return ListToJson(v); }

template <typename T>
void ReadMember(const Json& j, const std::string& key, T& out) {
  ReadOptional(j, key, out);
}
void ReadMember(const Json& j, const std::string& key, std::optional<std::vector<std::string>>& out) {
  ReadList(j, key, out);
}

template <typename Info>
void DetailsToJson(Json& j, const Info& v) {
  j = Json::object();
  // Members follow the order of the kind's field table, the same table the direct text writer
  // walks, which keeps the two forms alike.
  ForEachEventField<Info>([&](const auto& field) { j[std::string(field.json)] = MemberJson(v.*field.member); });
}

template <typename Info>
void DetailsFromJson(const Json& j, Info& v) {
  RequireObject(j);
  ForEachEventField<Info>([&](const auto& field) { ReadMember(j, std::string(field.json), v.*field.member); });
}

}  // namespace

// Plain overloads in the records' namespace, so that the library finds them by argument-dependent
// lookup; the shared work is in the two templates above.
void to_json(Json& j, const TriggerSuccessEventInfo& v) { DetailsToJson(j, v); }
void from_json(const Json& j, TriggerSuccessEventInfo& v) { DetailsFromJson(j, v); }
void to_json(Json& j, const TriggerErrorEventInfo& v) { DetailsToJson(j, v); }
void from_json(const Json& j, TriggerErrorEventInfo& v) { DetailsFromJson(j, v); }
void to_json(Json& j, const ExporterSuccessEventInfo& v) { DetailsToJson(j, v); }
void from_json(const Json& j, ExporterSuccessEventInfo& v) { DetailsFromJson(j, v); }
void to_json(Json& j, const ExporterErrorEventInfo& v) { DetailsToJson(j, v); }
void from_json(const Json& j, ExporterErrorEventInfo& v) { DetailsFromJson(j, v); }

void to_json(Json& j, const Event& v) {
  j = Json::object();
  j["id"] = v.ID;
  TimeToJson(j["time"], v.Time);
  j["eventType"] = v.EventType;
  ForEachEventKind([&]<typename Info>(std::type_identity<Info>) {
    const Info* held = std::get_if<Info>(&v.Details);
    // The kinds the event does not hold are written from a default record. A trigger success event
    // thus has its triggerSuccessInfo filled, and its exporterSuccessInfo is present with empty
    // texts and null files.
    j[std::string(kEventShape<Info>.json)] = held ? *held : Info{};
  });
}
// Only the detail record of the kind the type names is read: the others of a written event are empty.
void from_json(const Json& j, Event& v) {
  RequireObject(j);
  ReadOptional(j, "id", v.ID);
  if (auto it = j.find("time"); it != j.end()) v.Time = TimeFromJson(*it);
  // Must be read before the loop, which picks the detail record by it. A type that matches no kind
  // leaves Details untouched.
  ReadOptional(j, "eventType", v.EventType);
  ForEachEventKind([&]<typename Info>(std::type_identity<Info>) {
    if (v.EventType != kEventShape<Info>.type) return;
    // Switches the variant to the right kind even if the detail member is missing or null, and
    // std::get below would throw without it. A record of that kind already held is kept, so
    // members absent from the JSON retain their values.
    if (!std::holds_alternative<Info>(v.Details)) v.Details.emplace<Info>();
    ReadOptional(j, std::string(kEventShape<Info>.json), std::get<Info>(v.Details));
  });
}

void to_json(Json& j, const FileExportSpec& v) {
  j = Json{
      {"folder", v.Folder}, {"filename", v.FileName}, {"source", v.Source}, {"content", v.Content}, {"url", v.URL}};
}
void from_json(const Json& j, FileExportSpec& v) {
  RequireObject(j);
  ReadOptional(j, "folder", v.Folder);
  ReadOptional(j, "filename", v.FileName);
  ReadOptional(j, "source", v.Source);
  ReadOptional(j, "content", v.Content);
  ReadOptional(j, "url", v.URL);
}

void to_json(Json& j, const DocumentExportSpec& v) {
  j = Json::object();
  j["files"] = ListToJson(v.Files);
}
void from_json(const Json& j, DocumentExportSpec& v) {
  RequireObject(j);
  ReadList(j, "files", v.Files);
}

void to_json(Json& j, const TaskExportSpec& v) {
  j = Json::object();
  // Nesting works through ListToJson: each document is converted by its own to_json, which does
  // the same for its files. Reading goes down the same way, and a null entry in a list becomes a
  // default record.
  j["documents"] = ListToJson(v.Documents);
}
void from_json(const Json& j, TaskExportSpec& v) {
  RequireObject(j);
  ReadList(j, "documents", v.Documents);
}

// Each line lets one record convert to the plain nlohmann::json by writing its ordered form as
// text and parsing that. Ill-formed bytes in names are therefore already U+FFFD in the plain tree.
// The conversion costs two trees and a text, and only writing is covered: the from_json overloads
// above take the ordered form.
NOLVO_PLAIN_TO_JSON(TriggerId)
NOLVO_PLAIN_TO_JSON(ExporterId)
NOLVO_PLAIN_TO_JSON(TriggerSettings)
NOLVO_PLAIN_TO_JSON(ExporterSettings)
NOLVO_PLAIN_TO_JSON(Project)
NOLVO_PLAIN_TO_JSON(Trigger)
NOLVO_PLAIN_TO_JSON(Exporter)
NOLVO_PLAIN_TO_JSON(FileTaskState)
NOLVO_PLAIN_TO_JSON(TriggerSuccessEventInfo)
NOLVO_PLAIN_TO_JSON(TriggerErrorEventInfo)
NOLVO_PLAIN_TO_JSON(ExporterSuccessEventInfo)
NOLVO_PLAIN_TO_JSON(ExporterErrorEventInfo)
NOLVO_PLAIN_TO_JSON(Event)
NOLVO_PLAIN_TO_JSON(FileExportSpec)
NOLVO_PLAIN_TO_JSON(DocumentExportSpec)
NOLVO_PLAIN_TO_JSON(TaskExportSpec)

}  // namespace nolvo::domain
