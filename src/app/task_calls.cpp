/*
 * Passes uploads and listings on to the tasks client; a failed upload goes through UploadError on
 * its way back, while a failed listing is returned as the client gave it.
 */
#include "app/task_calls.h"

#include "auth/token_retriever.h"
#include "net/error_responses.h"

namespace nolvo::app {

Error UploadError(const Error& err) {
  // Tested before the status, since a token endpoint's own 4xx would otherwise count against the
  // file.
  if (As<auth::TokenRequestFailure>(err) != nullptr) return err;
  const int status = net::HttpStatusOf(err);
  if (status < 400 || status > 499) return err;
  if (status == 401 || status == 403 || status == 404 || status == 408 || status == 429) return err;
  // A 422, say, gets here, while 429 and 500 have already returned unchanged; without a
  // BasicErrorResponse the error's whole text serves as the message.
  const auto* answer = As<net::BasicErrorResponse>(err);
  return domain::RefusedByService(err, answer != nullptr ? answer->Message : err.Text());
}

TaskCalls::TaskCalls(std::shared_ptr<client::TasksClient> tasks) : tasks_(std::move(tasks)) {}

Result<domain::Task> TaskCalls::CreateTask(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                           const domain::UploadFileInfo& info, std::string_view projectId) {
  auto task = tasks_->Create(ctx, std::move(content), info, projectId);
  if (!task) return Fail(UploadError(task.error()));
  return task;
}

Result<std::vector<domain::Task>> TaskCalls::ListTasks(const Context& ctx,
                                                       const std::unordered_set<domain::EntityId>& ids) {
  // The filter holds `ids` by reference, so it is valid only during this call; an empty set
  // matches no task.
  return tasks_->List(ctx, [&ids](const domain::Task& task) { return ids.contains(task.ID); });
}

}  // namespace nolvo::app
