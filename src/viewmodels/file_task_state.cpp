/*
 * Turns a stored file record into the flat form the status screen shows, and writes that form as
 * JSON in two ways. The factory fills the form from the record and its trigger. One writer then
 * builds a document tree from it, while the other appends text straight to a string. Both must use
 * the same keys and the same rule for the optional one, so a field added to one writer has to be
 * added to the other.
 */
#include "viewmodels/file_task_state.h"

#include <fmt/format.h>

#include "domain/json_text.h"
#include "util/path.h"
#include "viewmodels/path_bytes.h"

namespace nolvo::viewmodels {

namespace TS = domain::TaskState;
namespace CA = domain::ClientAction;

void to_json(domain::Json& j, const FileTaskState& v) {
  j = domain::Json::object();
  j["file"] = v.File;
  j["path"] = v.Path;
  j["projectName"] = v.ProjectName;
  j["triggerName"] = v.TriggerName;
  j["hasTask"] = v.HasTask;
  j["taskId"] = v.TaskId;
  domain::TimeToJson(j["taskCreatedAt"], v.TaskCreatedAt);
  j["taskState"] = v.TaskState;
  j["isError"] = v.TaskStateIsError;
  j["isCompleted"] = v.TaskStateIsCompleted;
  j["stage"] = v.Stage;
  if (!v.PathBytes.empty()) j["pathBytes"] = v.PathBytes;
}

// Each key literal carries its own punctuation: the first opens the object and the later ones
// begin with a comma. A new field therefore needs its comma in its key and a place before the
// closing brace.
void AppendJsonText(std::string& out, const FileTaskState& v) {
  const auto text = [&out](std::string_view key, std::string_view value) {
    out += key;
    domain::AppendJsonText(out, value);
  };
  const auto flag = [&out](std::string_view key, bool value) {
    out += key;
    out += value ? "true" : "false";
  };
  text("{\"file\":", v.File);
  text(",\"path\":", v.Path);
  text(",\"projectName\":", v.ProjectName);
  text(",\"triggerName\":", v.TriggerName);
  flag(",\"hasTask\":", v.HasTask);
  text(",\"taskId\":", v.TaskId);
  // The quotes are placed by hand and nothing is escaped, since an RFC 3339 time holds no
  // character that JSON would escape.
  out += ",\"taskCreatedAt\":\"";
  AppendRFC3339(out, v.TaskCreatedAt);
  out += '"';
  text(",\"taskState\":", v.TaskState);
  flag(",\"isError\":", v.TaskStateIsError);
  flag(",\"isCompleted\":", v.TaskStateIsCompleted);
  text(",\"stage\":", v.Stage);
  if (!v.PathBytes.empty()) text(",\"pathBytes\":", v.PathBytes);
  out += '}';
}

// `clientAction` matters only in the two client-action states and is ignored in the others. An
// action without wording of its own is inserted as it stands.
std::string getUserFriendlyStateDescription(std::string_view taskState, std::string_view clientAction) {
  if (taskState == TS::Pending) return "Pending";
  if (taskState == TS::Queued) return "Queued";
  if (taskState == TS::Running) return "Processing";
  if (taskState == TS::NotStarted) return "Not started";
  if (taskState == TS::PendingStartClientAction) {
    if (clientAction == CA::Validation) return "Waiting for validation";
    if (clientAction == CA::Export) return "Waiting for export";
    if (clientAction == CA::UploadFileContent) return "Waiting for file upload";
    return fmt::format("Waiting for {}", clientAction);
  }
  if (taskState == TS::PendingCompleteClientAction) {
    if (clientAction == CA::Validation) return "Being validated";
    if (clientAction == CA::Export) return "Exporting";
    if (clientAction == CA::UploadFileContent) return "Uploading file";
    return fmt::format("Completing {}", clientAction);
  }
  if (taskState == TS::Completed) return "Completed";
  if (taskState == TS::Failed) return "Error (failed)";
  if (taskState == TS::TimedOut) return "Error (timed-out)";
  if (taskState == TS::Cancelled) return "Error (canceled)";
  return "Unknown";
}

Result<FileTaskState> FileTaskStateFactory::Create(const Context& ctx, const domain::FileTaskState& record) const {
  auto trigger = triggers_.GetTrigger(ctx, record.TriggerId);
  if (!trigger) return std::unexpected(trigger.error());
  FileTaskState vm;
  // The last path element only: "/in/processing/a.pdf" shows as "a.pdf", while Path keeps the
  // whole text.
  vm.File = BaseName(record.File);
  vm.Path = record.File;
  vm.PathBytes = PathBytesFor(record.File);
  vm.ProjectName = trigger->ProjectName;
  vm.TriggerName = trigger->Name;
  vm.HasTask = domain::HasTask(record.TaskState);
  // Reads the flag set just above, so the order matters; a record without a task gets an empty id.
  vm.TaskId = vm.HasTask ? record.TaskId.String() : "";
  vm.TaskCreatedAt = record.TaskCreatedAt;
  vm.TaskState = getUserFriendlyStateDescription(record.TaskState, record.TaskClientAction);
  // The flags and the stage come from the stored state, not from the description, so rewording a
  // description cannot change them.
  vm.TaskStateIsError = domain::IsErrorTaskState(record.TaskState);
  vm.TaskStateIsCompleted = domain::IsCompletedTaskState(record.TaskState);
  vm.Stage = std::string(domain::StageName(record.TaskState));
  return vm;
}

}  // namespace nolvo::viewmodels
