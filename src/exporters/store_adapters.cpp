/*
 * Cuts the client's tasks down to id and project for the runner, and wraps the client and the file
 * task state store in the adapters the runner calls.
 */
#include "exporters/store_adapters.h"

namespace nolvo::exporters {

Result<std::vector<ExportableTask>> TasksClientAdapter::ListForExport(const Context& ctx) {
  auto tasks = tasks_->ListForExport(ctx);
  // A failed listing keeps its error; an empty one gives an empty vector.
  if (!tasks) return std::unexpected(tasks.error());
  std::vector<ExportableTask> out;
  out.reserve(tasks->size());
  for (const client::Task& task : *tasks) out.push_back({task.ID, task.ProjectID});
  return out;
}

AgentRunnerDeps NewAgentRunnerDeps(std::shared_ptr<client::TasksClient> tasks, std::shared_ptr<pool::Pool> workers,
                                   std::shared_ptr<persistence::FileTaskStateStore> fileTaskStates,
                                   std::shared_ptr<persistence::EventsStore> events) {
  // Positional, so the order must match AgentRunnerDeps.
  return {std::make_shared<TasksClientAdapter>(std::move(tasks)), std::move(workers),
          std::move(events),
          std::make_shared<FileTaskStateAdapter>(std::move(fileTaskStates))};
}

}  // namespace nolvo::exporters
