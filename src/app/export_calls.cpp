#include "app/export_calls.h"

#include "net/error_responses.h"

namespace nolvo::app {

namespace {

template <typename T>
Result<T> Checked(Result<T> result) {
  if (!result) return Fail(ExportError(result.error()));
  return result;
}

}  // namespace

Error ExportError(const Error& err) {
  if (const auto* answer = As<net::BasicErrorResponse>(err)) return domain::RefusedByService(err, answer->Message);
  if (As<net::DetailedErrorResponse>(err) != nullptr) return domain::RefusedByService(err, err.Text());
  if (const auto* unknown = As<net::UnknownResponseError>(err)) {
    const int code = unknown->StatusCode;
    if (code >= 400 && code < 500 && code != 408 && code != 429) return domain::RefusedByService(err, err.Text());
  }
  return err;
}

ExportCalls::ExportCalls(std::shared_ptr<client::TasksClient> tasks) : tasks_(std::move(tasks)) {}

Result<std::vector<exporters::ExportableTask>> ExportCalls::ListForExport(const Context& ctx,
                                                                          const exporters::ProjectIds& projects) {
  auto tasks = tasks_->ListForExport(ctx, [&projects](const domain::Task& task) {
    return projects.contains(task.ProjectID);
  });
  if (!tasks) return Fail(ExportError(tasks.error()));
  std::vector<exporters::ExportableTask> out;
  out.reserve(tasks->size());
  for (const domain::Task& task : *tasks) out.push_back({task.ID, task.ProjectID});
  return out;
}

Result<domain::TaskExportSpec> ExportCalls::StartExport(const Context& ctx, const domain::EntityId& taskId) {
  auto spec = tasks_->StartExport(ctx, taskId);
  if (!spec && Is(spec.error(), client::ErrUnreadableExportAnswer)) {
    return Fail(Error::WrapWithPayload("", spec.error(), exporters::UnreadableStartAnswer{}));
  }
  return Checked(std::move(spec));
}

Status ExportCalls::CompleteExport(const Context& ctx, const domain::EntityId& taskId) {
  return Checked(tasks_->CompleteExport(ctx, taskId));
}

Status ExportCalls::FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) {
  return Checked(tasks_->FailExport(ctx, taskId, cause));
}

Status ExportCalls::DownloadFileContent(const Context& ctx, const std::string& url,
                                        const std::shared_ptr<ioutils::ByteSink>& sink) {
  return Checked(tasks_->DownloadFileContent(ctx, url, sink));
}

}  // namespace nolvo::app
