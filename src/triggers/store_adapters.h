// Connects the trigger loops to the real file task state store and tasks client (the events store serves them as
// it is). Built once by the application core; as thread-safe as the objects they wrap.
#pragma once

#include <memory>

#include "client/api_client.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "triggers/agent.h"
#include "triggers/ports.h"

namespace nolvo::triggers {

// One object serves three ports over one store, so the loops see each other's writes. Where two
// ports declare the same function, as with Get, GetAllPendingForTrigger and SetState, the single
// override here answers for both.
class FileTaskStateStoreAdapter final : public PendingFileRecorder, public PendingTaskStore, public TaskProgressStore {
 public:
  // Without `events` the running state and its event are written one by one.
  explicit FileTaskStateStoreAdapter(std::shared_ptr<persistence::FileTaskStateStore> store,
                                     std::shared_ptr<persistence::EventsStore> events = nullptr)
      : store_(std::move(store)), events_(std::move(events)) {}

  Result<domain::FileTaskState> Get(const std::string& file) override { return store_->Get(file); }
  Status AddPending(const std::string& file, const domain::TriggerId& triggerId) override {
    return store_->AddPending(file, triggerId);
  }
  // Replaces the port's default, which always fails, so a pass can record its files in one write.
  Status AddPendingFiles(std::span<const std::string_view> files, const domain::TriggerId& triggerId) override {
    return store_->AddPendingFiles(files, triggerId);
  }
  Result<std::vector<domain::FileTaskState>> GetAllPendingForTrigger(const domain::TriggerId& triggerId) override {
    return store_->GetAllPendingForTrigger(triggerId);
  }
  // Goes to the store's own walk instead of the port's default, which loads and sorts all the
  // records; the port's rules on byte order and on `visit` still hold.
  Status ForEachPendingFile(const domain::TriggerId& triggerId,
                            const std::function<void(std::string_view)>& visit) override {
    return store_->ForEachPendingFile(triggerId, visit);
  }
  // A generation of 0 is passed on as a value; only a missing one becomes nullopt, which makes the
  // caller read the pending paths every pass.
  std::optional<std::uint64_t> ChangeGeneration() override {
    auto generation = store_->ChangeGeneration();
    if (!generation) return std::nullopt;
    return *generation;
  }
  std::optional<std::uint64_t> PendingGeneration() override {
    auto generation = store_->PendingGeneration();
    if (!generation) return std::nullopt;
    return *generation;
  }
  Status SetRunningState(const std::string& file, const domain::EntityId& taskId, std::string_view movedTo) override {
    return store_->SetRunningState(file, taskId, movedTo);
  }
  Status SetRunningStateWithEvent(const std::string& file, const domain::EntityId& taskId, std::string_view movedTo,
                                  const domain::Event& event) override {
    // The qualified call runs the port's default, which writes nothing and fails; the caller then
    // stores state and event separately. It also keeps the null pointer from being dereferenced
    // below.
    if (events_ == nullptr) return PendingTaskStore::SetRunningStateWithEvent(file, taskId, movedTo, event);
    return store_->SetRunningStateWithEvent(file, taskId, movedTo, *events_, event);
  }
  Status SetState(const std::string& file, std::string_view state, std::string_view clientAction,
                  std::string_view movedTo) override {
    return store_->SetState(file, state, clientAction, movedTo);
  }
  Status SetStates(std::span<const StateChange> changes) override {
    std::vector<persistence::StateChange> written;
    written.reserve(changes.size());
    // Converts the port's type to the store's by position, so the order file, state, clientAction,
    // movedTo must match the store's struct. Three changes become three entries in the same order,
    // passed on in one call.
    for (const StateChange& c : changes) written.push_back({c.file, c.state, c.clientAction, c.movedTo});
    return store_->SetStates(written);
  }
  Status Delete(const std::string& file) override { return store_->Delete(file); }
  Result<std::vector<domain::FileTaskState>> GetAllInProgress() override { return store_->GetAllInProgress(); }

 private:
  // Must not be null: the forwarding methods use it unchecked.
  std::shared_ptr<persistence::FileTaskStateStore> store_;
  // May be null, which turns off only the combined write of running state and event.
  std::shared_ptr<persistence::EventsStore> events_;
};

// Splits one tasks client into an upload port and a listing port, so a loop can depend on just the
// one it needs. Results and errors pass through unchanged, which keeps a service refusal
// recognisable to the caller.
class TasksClientAdapter final : public TaskUploader, public TaskLister {
 public:
  explicit TasksClientAdapter(std::shared_ptr<client::TasksClient> tasks) : tasks_(std::move(tasks)) {}
  Result<client::Task> Create(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                              const client::UploadFileInfo& info, std::string_view projectId) override {
    return tasks_->Create(ctx, std::move(content), info, projectId);
  }
  Result<std::vector<client::Task>> List(const Context& ctx) override { return tasks_->List(ctx); }

 private:
  std::shared_ptr<client::TasksClient> tasks_;
};

// The agent pool's dependencies from the real client and stores.
AgentDependencies NewAgentDependencies(const client::ApiClient& api,
                                       std::shared_ptr<persistence::FileTaskStateStore> fileTaskStates,
                                       std::shared_ptr<persistence::EventsStore> events);

}  // namespace nolvo::triggers
