/*
 * Forwards the export agents' calls to the tasks client and the two stores. An error from the
 * client goes through ExportError first, directly in ListForExport and through Checked in the
 * other client calls, while a store's error is returned unchanged. The client is shared, whereas
 * the stores are held by reference.
 */
#include "app/exporter_dependencies.h"

#include "net/error_responses.h"

namespace nolvo::app {

namespace {

// Status deduces as a Result as well, so calls with and without a value share this path. A success
// passes through untouched.
template <typename T>
Result<T> Checked(Result<T> result) {
  if (!result) return Fail(ExportError(result.error()));
  return result;
}

}  // namespace

Error ExportError(const Error& err) {
  // The service's own message becomes the refusal's text. This answer and the detailed one are
  // marked without a look at any status code.
  if (const auto* answer = As<net::BasicErrorResponse>(err)) return domain::RefusedByService(err, answer->Message);
  if (As<net::DetailedErrorResponse>(err) != nullptr) return domain::RefusedByService(err, err.Text());
  if (const auto* unknown = As<net::UnknownResponseError>(err)) {
    const int code = unknown->StatusCode;
    // A 404 passes all four tests and is marked. A 503 fails the second and a 429 the last, so
    // both leave unmarked through the final return.
    if (code >= 400 && code < 500 && code != 408 && code != 429) return domain::RefusedByService(err, err.Text());
  }
  return err;
}

ExporterDependencies::ExporterDependencies(std::shared_ptr<client::TasksClient> tasks,
                                           persistence::FileTaskStateStore& fileTaskStates,
                                           persistence::EventsStore& events)
    : tasks_(std::move(tasks)), fileTaskStates_(fileTaskStates), events_(events) {}

Result<std::vector<exporters::ExportableTask>> ExporterDependencies::ListForExport(const Context& ctx) {
  auto tasks = tasks_->ListForExport(ctx);
  if (!tasks) return Fail(ExportError(tasks.error()));
  std::vector<exporters::ExportableTask> out;
  out.reserve(tasks->size());
  for (const domain::Task& task : *tasks) out.push_back({task.ID, task.ProjectID});
  return out;
}

Result<domain::TaskExportSpec> ExporterDependencies::StartExport(const Context& ctx, const domain::EntityId& taskId) {
  return Checked(tasks_->StartExport(ctx, taskId));
}

Status ExporterDependencies::CompleteExport(const Context& ctx, const domain::EntityId& taskId) {
  return Checked(tasks_->CompleteExport(ctx, taskId));
}

Status ExporterDependencies::FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) {
  return Checked(tasks_->FailExport(ctx, taskId, cause));
}

Status ExporterDependencies::DownloadFileContent(const Context& ctx, const std::string& url,
                                                 const std::shared_ptr<ioutils::ByteSink>& sink) {
  return Checked(tasks_->DownloadFileContent(ctx, url, sink));
}

Result<domain::FileTaskState> ExporterDependencies::GetFileTaskStateByTaskId(const domain::EntityId& taskId) {
  return fileTaskStates_.GetByTaskId(taskId);
}

Status ExporterDependencies::AddEvent(const domain::Event& event) { return events_.Add(event); }

}  // namespace nolvo::app
