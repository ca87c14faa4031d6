// The exporters' calls to the service over the application's tasks client, with the client's errors read the way
// the export runner needs them (which refusals are lasting, which start answer could not be read). Built once in
// HeadlessApp::initServices, which keeps it alive longer than every exporter agent.
//
// Threads: any; it keeps no state of its own, and the client guards its own.
#pragma once

#include <memory>

#include "client/tasks_client.h"
#include "exporters/export_mediators.h"

namespace nolvo::app {

// The error of an export call, marked with domain::ServiceRefusal when the service answered and will answer the
// same again: its own error message, or any other 4xx answer but 408 and 429. No answer, 408, 429 and 5xx may pass.
Error ExportError(const Error& err);

class ExportCalls final : public exporters::ExportCalls {
 public:
  explicit ExportCalls(std::shared_ptr<client::TasksClient> tasks);

  Result<std::vector<exporters::ExportableTask>> ListForExport(const Context& ctx,
                                                               const exporters::ProjectIds& projects) override;
  Result<domain::TaskExportSpec> StartExport(const Context& ctx, const domain::EntityId& taskId) override;
  Status CompleteExport(const Context& ctx, const domain::EntityId& taskId) override;
  Status FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) override;
  Status DownloadFileContent(const Context& ctx, const std::string& url,
                             const std::shared_ptr<ioutils::ByteSink>& sink) override;

 private:
  std::shared_ptr<client::TasksClient> tasks_;
};

}  // namespace nolvo::app
