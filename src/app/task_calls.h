// The trigger loops' questions to the service (upload a file as a task, list the tasks), over the application's
// tasks client, with the client's errors read the way the loops need them (which failures of an upload are the
// service's refusal of the file). Built once in HeadlessApp::initServices, which keeps it alive longer than every
// agent and the monitor.
//
// Threads: any; it keeps no state of its own, and the client guards its own.
#pragma once

#include <memory>

#include "client/tasks_client.h"
#include "triggers/file_records.h"

namespace nolvo::app {

// The upload's error, marked with domain::ServiceRefusal when the service refused the file itself: any 4xx answer
// but those that say nothing about the file (authentication, a missing project, a time-out, too many requests).
// A token request that failed is never the file's fault.
Error UploadError(const Error& err);

class TaskCalls final : public triggers::TaskUploader, public triggers::TaskLister {
 public:
  explicit TaskCalls(std::shared_ptr<client::TasksClient> tasks);

  Result<domain::Task> CreateTask(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                  const domain::UploadFileInfo& info, std::string_view projectId) override;
  Result<std::vector<domain::Task>> ListTasks(const Context& ctx,
                                              const std::unordered_set<domain::EntityId>& ids) override;

 private:
  std::shared_ptr<client::TasksClient> tasks_;
};

}  // namespace nolvo::app
