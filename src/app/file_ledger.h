// The trigger loops' one way to the records of their files (table files_state of agent.db) and the events their
// records bring: the discovery loops, the task creators and the status monitor each see the part they need
// through their own mediator, and every write that covers several records, or a record and its event, goes
// through the one joint-write path (triggers::WriteJointly): one commit when the store can take the writes
// together, each write by itself otherwise. Built once in HeadlessApp::initServices, which keeps it alive longer
// than every agent and the monitor.
//
// Threads: any; it keeps no state of its own, and the stores guard theirs.
#pragma once

#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "triggers/file_records.h"

namespace nolvo::app {

// Not final: a benchmark leaves the record of an upload out to measure what it costs.
class FileLedger : public triggers::DiscoveryRecords, public triggers::CreatorRecords, public triggers::MonitorRecords {
 public:
  // The stores outlive the ledger.
  FileLedger(persistence::FileTaskStateStore& fileTaskStates, persistence::EventsStore& events);

  // For every loop.
  Result<domain::FileTaskState> Find(const std::string& file) override;

  // Discovery.
  Status ForEachPending(const domain::TriggerId& triggerId,
                        const std::function<void(std::string_view)>& visit) override;
  std::optional<std::uint64_t> Generation() override;
  std::optional<std::vector<std::string>> WrittenSince(std::uint64_t generation) override;
  void RecordPending(std::span<const std::string> files, const domain::TriggerId& triggerId,
                     const triggers::Written& written) override;

  // Task creation.
  std::optional<std::uint64_t> PendingGeneration() override;
  Result<std::vector<domain::FileTaskState>> Pending(const domain::TriggerId& triggerId) override;
  triggers::StartRecorded RecordStart(const std::string& file, const domain::EntityId& taskId,
                                      std::string_view movedTo, const domain::Event& event) override;
  Status RecordState(const domain::StateChange& change) override;
  Status Forget(const std::string& file) override;

  // The status monitor.
  Result<std::vector<domain::FileTaskState>> InProgress() override;
  void Settle(std::span<const domain::StateChange> changes, const triggers::Written& written) override;

 private:
  persistence::FileTaskStateStore& fileTaskStates_;
  persistence::EventsStore& events_;
};

}  // namespace nolvo::app
