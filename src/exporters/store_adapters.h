// Connects the export runner to the real tasks client and file task state store (the events store serves it as it
// is). Built once by the application core; as thread-safe as the objects they wrap.
#pragma once

#include <memory>

#include "client/tasks_client.h"
#include "exporters/agent_runner.h"
#include "exporters/export_ports.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "pool/pool.h"

namespace nolvo::exporters {

class TasksClientAdapter final : public ExportTasksClient {
 public:
  explicit TasksClientAdapter(std::shared_ptr<client::TasksClient> tasks) : tasks_(std::move(tasks)) {}

  Result<std::vector<ExportableTask>> ListForExport(const Context& ctx) override;
  Result<domain::TaskExportSpec> StartExport(const Context& ctx, const domain::EntityId& taskId) override {
    return tasks_->StartExport(ctx, taskId);
  }
  Status CompleteExport(const Context& ctx, const domain::EntityId& taskId) override {
    return tasks_->CompleteExport(ctx, taskId);
  }
  Status FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) override {
    return tasks_->FailExport(ctx, taskId, cause);
  }
  Result<std::string> GetFileContent(const Context& ctx, const std::string& url) override {
    return tasks_->GetFileContent(ctx, url);
  }
  Status DownloadFileContent(const Context& ctx, const std::string& url,
                             const std::shared_ptr<ioutils::ByteSink>& sink) override {
    return tasks_->DownloadFileContent(ctx, url, sink);
  }

 private:
  std::shared_ptr<client::TasksClient> tasks_;
};

class FileTaskStateAdapter final : public TaskOriginLookup {
 public:
  explicit FileTaskStateAdapter(std::shared_ptr<persistence::FileTaskStateStore> store) : store_(std::move(store)) {}
  Result<domain::FileTaskState> GetByTaskId(const domain::EntityId& taskId) override {
    return store_->GetByTaskId(taskId);
  }

 private:
  std::shared_ptr<persistence::FileTaskStateStore> store_;
};

// The runner dependencies from the real client, worker pool and stores.
AgentRunnerDeps NewAgentRunnerDeps(std::shared_ptr<client::TasksClient> tasks, std::shared_ptr<pool::Pool> workers,
                                   std::shared_ptr<persistence::FileTaskStateStore> fileTaskStates,
                                   std::shared_ptr<persistence::EventsStore> events);

}  // namespace nolvo::exporters
