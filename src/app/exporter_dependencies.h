// The exporter agents' one way to the rest of the program: the tasks client's export endpoints, the file task
// state store (to tell whether a task came from a file of this installation) and the events store, with the
// client's errors read the way the export loop needs them (which refusals are lasting). Built once in
// HeadlessApp::initServices, which keeps it alive longer than every exporter agent.
//
// Threads: any; it keeps no state of its own, and the stores and the client guard theirs.
#pragma once

#include <memory>

#include "client/tasks_client.h"
#include "exporters/exporter_dependencies.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"

namespace nolvo::app {

// The error of an export call, marked with domain::ServiceRefusal when the service answered and will answer the
// same again: its own error message, or any other 4xx answer but 408 and 429. No answer, 408, 429 and 5xx may pass.
Error ExportError(const Error& err);

class ExporterDependencies final : public exporters::ExporterDependencies {
 public:
  // The stores outlive this object.
  ExporterDependencies(std::shared_ptr<client::TasksClient> tasks, persistence::FileTaskStateStore& fileTaskStates,
                       persistence::EventsStore& events);

  Result<std::vector<exporters::ExportableTask>> ListForExport(const Context& ctx) override;
  Result<domain::TaskExportSpec> StartExport(const Context& ctx, const domain::EntityId& taskId) override;
  Status CompleteExport(const Context& ctx, const domain::EntityId& taskId) override;
  Status FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) override;
  Status DownloadFileContent(const Context& ctx, const std::string& url,
                             const std::shared_ptr<ioutils::ByteSink>& sink) override;
  Result<domain::FileTaskState> GetFileTaskStateByTaskId(const domain::EntityId& taskId) override;
  Status AddEvent(const domain::Event& event) override;

 private:
  std::shared_ptr<client::TasksClient> tasks_;
  persistence::FileTaskStateStore& fileTaskStates_;
  persistence::EventsStore& events_;
};

}  // namespace nolvo::app
