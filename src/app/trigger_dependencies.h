// The trigger agents' and the task status monitor's one way to the rest of the program: the file task state
// store, the events store and the tasks client of the application, with the client's errors read the way the
// loops need them (which failures of an upload are the service's refusal of the file). Built once in
// HeadlessApp::initServices, which keeps it alive longer than every agent and the monitor.
//
// Threads: any; it keeps no state of its own, and the stores and the client guard theirs.
#pragma once

#include <memory>

#include "client/tasks_client.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "triggers/trigger_dependencies.h"

namespace nolvo::app {

// The upload's error, marked with domain::ServiceRefusal when the service refused the file itself: any 4xx answer
// but those that say nothing about the file (authentication, a missing project, a time-out, too many requests).
// A token request that failed is never the file's fault.
Error UploadError(const Error& err);

// Not final: a benchmark keeps the stores and replaces the upload.
class TriggerDependencies : public triggers::TriggerDependencies {
 public:
  // The stores outlive this object.
  TriggerDependencies(persistence::FileTaskStateStore& fileTaskStates, persistence::EventsStore& events,
                      std::shared_ptr<client::TasksClient> tasks);

  Result<domain::FileTaskState> GetFileTaskState(const std::string& file) override;
  Result<std::vector<domain::FileTaskState>> GetAllPendingForTrigger(const domain::TriggerId& triggerId) override;
  Status ForEachPendingFile(const domain::TriggerId& triggerId,
                            const std::function<void(std::string_view)>& visit) override;
  Result<std::vector<domain::FileTaskState>> GetAllInProgress() override;
  std::optional<std::uint64_t> ChangeGeneration() override;
  std::optional<std::vector<std::string>> ChangedSince(std::uint64_t generation) override;
  std::optional<std::uint64_t> PendingGeneration() override;
  Status AddPending(const std::string& file, const domain::TriggerId& triggerId) override;
  Status SetRunningState(const std::string& file, const domain::EntityId& taskId, std::string_view movedTo) override;
  Status SetState(const std::string& file, std::string_view state, std::string_view clientAction,
                  std::string_view movedTo) override;
  Status DeleteFileTaskState(const std::string& file) override;
  Status AddPendingFiles(std::span<const std::string_view> files, const domain::TriggerId& triggerId) override;
  Status SetRunningStateWithEvent(const std::string& file, const domain::EntityId& taskId, std::string_view movedTo,
                                  const domain::Event& event) override;
  Status SetStates(std::span<const triggers::StateChange> changes) override;
  Status AddEvent(const domain::Event& event) override;
  Result<domain::Task> CreateTask(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                  const domain::UploadFileInfo& info, std::string_view projectId) override;
  Result<std::vector<domain::Task>> ListTasks(const Context& ctx) override;

 private:
  persistence::FileTaskStateStore& fileTaskStates_;
  persistence::EventsStore& events_;
  std::shared_ptr<client::TasksClient> tasks_;
};

}  // namespace nolvo::app
