/*
 * Joins the trigger loops' interface to the two stores and the tasks client, mostly by passing
 * calls straight through. The work done here is in the translations: upload errors are sorted by
 * UploadError, failed generation and change queries become an empty optional, and batched state
 * changes are copied into the store's own type. The stores are held by reference, the client by
 * shared ownership.
 */
#include "app/trigger_dependencies.h"

#include "auth/token_retriever.h"
#include "net/error_responses.h"

namespace nolvo::app {

Error UploadError(const Error& err) {
  // Comes first because a failed token request may carry a 4xx status too, which would otherwise
  // count against the file.
  if (As<auth::TokenRequestFailure>(err) != nullptr) return err;
  const int status = net::HttpStatusOf(err);
  if (status < 400 || status > 499) return err;
  // These answers concern the sign-in, the project or the moment, so the error stays unmarked. A
  // 400 or 413 goes on to be marked as a refusal, while a 500 has already left at the range check.
  if (status == 401 || status == 403 || status == 404 || status == 408 || status == 429) return err;
  // The service's own message is preferred as the reason; without a parsed answer the error's
  // whole text stands in.
  const auto* answer = As<net::BasicErrorResponse>(err);
  return domain::RefusedByService(err, answer != nullptr ? answer->Message : err.Text());
}

TriggerDependencies::TriggerDependencies(persistence::FileTaskStateStore& fileTaskStates,
                                         persistence::EventsStore& events, std::shared_ptr<client::TasksClient> tasks)
    : fileTaskStates_(fileTaskStates), events_(events), tasks_(std::move(tasks)) {}

Result<domain::FileTaskState> TriggerDependencies::GetFileTaskState(const std::string& file) {
  return fileTaskStates_.Get(file);
}

Result<std::vector<domain::FileTaskState>> TriggerDependencies::GetAllPendingForTrigger(
    const domain::TriggerId& triggerId) {
  return fileTaskStates_.GetAllPendingForTrigger(triggerId);
}

Status TriggerDependencies::ForEachPendingFile(const domain::TriggerId& triggerId,
                                               const std::function<void(std::string_view)>& visit) {
  return fileTaskStates_.ForEachPendingFile(triggerId, visit);
}

Result<std::vector<domain::FileTaskState>> TriggerDependencies::GetAllInProgress() {
  return fileTaskStates_.GetAllInProgress();
}

// A generation that cannot be read is one that cannot be told: the loops then read the records every pass.
std::optional<std::uint64_t> TriggerDependencies::ChangeGeneration() {
  auto generation = fileTaskStates_.ChangeGeneration();
  if (!generation) return std::nullopt;
  return *generation;
}

std::optional<std::vector<std::string>> TriggerDependencies::ChangedSince(std::uint64_t generation) {
  auto changed = fileTaskStates_.ChangedSince(generation);
  // A failed query gives no list at all, which callers must keep apart from an empty list, meaning
  // that nothing changed.
  if (!changed) return std::nullopt;
  // The list is moved out of the local result, which is not used again, so the paths are not
  // copied.
  return std::move(*changed);
}

std::optional<std::uint64_t> TriggerDependencies::PendingGeneration() {
  auto generation = fileTaskStates_.PendingGeneration();
  // As with ChangeGeneration, a read error is not passed on: the caller sees only that no
  // generation is known.
  if (!generation) return std::nullopt;
  return *generation;
}

Status TriggerDependencies::AddPending(const std::string& file, const domain::TriggerId& triggerId) {
  return fileTaskStates_.AddPending(file, triggerId);
}

Status TriggerDependencies::SetRunningState(const std::string& file, const domain::EntityId& taskId,
                                            std::string_view movedTo) {
  return fileTaskStates_.SetRunningState(file, taskId, movedTo);
}

Status TriggerDependencies::SetState(const std::string& file, std::string_view state, std::string_view clientAction,
                                     std::string_view movedTo) {
  return fileTaskStates_.SetState(file, state, clientAction, movedTo);
}

Status TriggerDependencies::DeleteFileTaskState(const std::string& file) { return fileTaskStates_.Delete(file); }

Status TriggerDependencies::AddPendingFiles(std::span<const std::string_view> files,
                                            const domain::TriggerId& triggerId) {
  return fileTaskStates_.AddPendingFiles(files, triggerId);
}

Status TriggerDependencies::SetRunningStateWithEvent(const std::string& file, const domain::EntityId& taskId,
                                                     std::string_view movedTo, const domain::Event& event) {
  // The events store goes along as an argument, so that a single call on the file task state store
  // receives both the new state and its event.
  return fileTaskStates_.SetRunningStateWithEvent(file, taskId, movedTo, events_, event);
}

Status TriggerDependencies::SetStates(std::span<const triggers::StateChange> changes) {
  std::vector<persistence::StateChange> written;
  written.reserve(changes.size());
  // The fields are matched by position, so their order here must follow the declaration of
  // persistence::StateChange. The changes keep the caller's order.
  for (const triggers::StateChange& c : changes) written.push_back({c.file, c.state, c.clientAction, c.movedTo});
  return fileTaskStates_.SetStates(written);
}

Status TriggerDependencies::AddEvent(const domain::Event& event) { return events_.Add(event); }

Result<domain::Task> TriggerDependencies::CreateTask(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                                     const domain::UploadFileInfo& info, std::string_view projectId) {
  // The caller's share of the stream is given up to the client here, so nothing after this line
  // may use content.
  auto task = tasks_->Create(ctx, std::move(content), info, projectId);
  if (!task) return Fail(UploadError(task.error()));
  return task;
}

// Listing errors skip UploadError, since they concern no single file.
Result<std::vector<domain::Task>> TriggerDependencies::ListTasks(const Context& ctx) { return tasks_->List(ctx); }

}  // namespace nolvo::app
