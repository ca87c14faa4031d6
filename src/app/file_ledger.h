// The trigger loops' one way to the records of their files (table files_state of agent.db) and the events their
// records bring, and the one place that knows what is pending: the discovery loops, the task creators and the
// status monitor each see the part they need through their own mediator.
//
// For each trigger it keeps the paths of its pending records in memory, read from the store at the first need
// and again after another program wrote to the database. Every write of this process that can change what is
// pending comes through here, and once it is stored its effect is applied to those paths: discovery asks "is
// this file pending" and a task creator "which files of my trigger are pending" without a query. A record of a
// trigger that became pending wakes that trigger's task creators (one way to wake them). Other programs' writes
// are looked for once a second (SQLite's data_version, on the scheduler given to StartLooking): when the
// database moved, every trigger's paths are read again at their next need and every creator is woken.
//
// A logical step is one write: a pass's new files, a cycle's new states, a created task's record and its event
// are stored together when the store can take them together, each by itself (to report each one's own
// failure) only after the joint write failed.
//
// Built once in HeadlessApp's services, which keep it alive longer than every agent and the monitor.
//
// Threads: any. The SQL writes of several callers run side by side (the database client commits them
// together); the paths are guarded by one lock that is never held during a query. A read of a trigger's paths
// from the store is kept only when no write's effect reached that trigger while it read; otherwise the paths
// stay unread for the next reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/folder_files.h"
#include "jobs/scheduler.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "triggers/file_records.h"
#include "util/context.h"

namespace nolvo::app {

struct FileLedgerOptions {
  // How often StartLooking's job looks for other programs' writes.
  std::chrono::nanoseconds otherWritesLook = std::chrono::seconds(1);
  // Called once the pending paths of a trigger were read from the store and before they are kept, outside the
  // ledger's lock; tests make a write land in between with it.
  std::function<void(const domain::TriggerId&)> readPending;
};

// Not final: a benchmark leaves the record of an upload out to measure what it costs.
class FileLedger : public triggers::DiscoveryRecords, public triggers::CreatorRecords, public triggers::MonitorRecords {
 public:
  // The stores outlive the ledger.
  FileLedger(persistence::FileTaskStateStore& fileTaskStates, persistence::EventsStore& events,
             FileLedgerOptions options = {});
  ~FileLedger() override;  // ends the look's job; every wake handle must be gone by then
  FileLedger(const FileLedger&) = delete;
  FileLedger& operator=(const FileLedger&) = delete;

  // Starts the job that runs LookForOtherWrites every options.otherWritesLook on `scheduler`, which outlives
  // the ledger.
  void StartLooking(Scheduler& scheduler, const Context& ctx);
  // One look for other programs' writes: when the database moved since the last look (or cannot be read), every
  // trigger's pending paths are read again at their next need and every creator is woken.
  void LookForOtherWrites();

  // For every loop.
  Result<domain::FileTaskState> Find(const std::string& file) override;

  // Discovery.
  Status MarkPending(const domain::TriggerId& triggerId, const fs::FolderListing& listing,
                     std::vector<bool>& pending) override;
  void RecordPending(std::span<const std::string> files, const domain::TriggerId& triggerId,
                     const triggers::Written& written) override;

  // Task creation.
  Status ForEachPending(const domain::TriggerId& triggerId,
                        const std::function<void(std::string_view)>& visit) override;
  [[nodiscard]] std::shared_ptr<void> WakeWhenPending(const domain::TriggerId& triggerId,
                                                      std::function<void()> wake) override;
  triggers::StartRecorded RecordStart(const std::string& file, const domain::EntityId& taskId, std::string_view movedTo,
                                      const domain::Event& event) override;
  Status RecordState(const domain::StateChange& change) override;
  Status Forget(const std::string& file) override;

  // The status monitor.
  Result<std::vector<domain::FileTaskState>> InProgress() override;
  void RecordStates(std::span<const domain::StateChange> changes, const triggers::Written& written) override;

 private:
  // One trigger's pending paths, in byte order. `effects` counts what reached them while they were not read (a
  // write's effect, a drop), so that a read from the store that overlapped one is not kept; `changes` counts
  // what changed them since, so that discovery's listing need not be matched with them again while they stay
  // as they are.
  // Paths in byte order, kept back to back in one buffer: thousands of them cost a few allocations, and a
  // read from the store copies them without one allocation per path.
  class SortedPaths {
   public:
    std::size_t Size() const { return spans_.size(); }
    std::string_view At(std::size_t i) const { return {bytes_.data() + spans_[i].first, spans_[i].second}; }
    // Appends a path that sorts after every path kept (as a read in byte order gives them).
    void Append(std::string_view path);
    // Adds the path where it sorts; one kept already is left as it is. Returns whether it was added.
    bool Insert(std::string_view path);
    // Returns whether the path was kept.
    bool Erase(std::string_view path);
    void Clear();

   private:
    std::size_t find(std::string_view path) const;  // the first position not before `path`
    std::string bytes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;  // offset and size of each path
    std::size_t unused_ = 0;                                      // bytes of erased paths
  };

  struct PendingPaths {
    bool read = false;
    SortedPaths paths;
    std::uint64_t effects = 0;
    std::uint64_t changes = 0;
    // The last listing matched with the paths, which of its entries were pending, and `changes` then.
    std::optional<std::uint64_t> matchedAt;
    fs::FolderListing matched;
    std::vector<bool> matchedPending;
  };

  // Calls `use` with the trigger's pending paths, read from the store when they are not in memory, under the
  // lock; `entry` is null when a read that overlapped a write is given as it was read.
  Status withPending(const domain::TriggerId& triggerId,
                     const std::function<void(const SortedPaths& paths, PendingPaths* entry)>& use);
  // What a stored write did to the pending paths: the files became pending under the trigger (and under no
  // other).
  void becamePending(std::span<const std::string> files, const domain::TriggerId& triggerId);
  // The files' records are not pending (any more), under whichever trigger.
  void leftPending(std::initializer_list<std::string_view> files);
  // Takes the files out of a trigger's paths that were read.
  static void eraseFrom(PendingPaths& entry, std::span<const std::string_view> gone);
  // Records may have become pending under triggers that cannot be told: every trigger's paths are read again.
  void mayHaveBecomePending();
  // The joint write of a logical step: `together` stores every item in one write (all or, on failure, none).
  // When it is not tried (`tryTogether` false) or fails, `alone` writes each item by itself. `written` hears
  // every item's outcome, in order.
  static void writeJointly(std::size_t items, bool tryTogether, const std::function<Status()>& together,
                           const std::function<Status(std::size_t)>& alone, const triggers::Written& written);
  void wake(const std::optional<domain::EntityId>& trigger);

  persistence::FileTaskStateStore& fileTaskStates_;
  persistence::EventsStore& events_;
  FileLedgerOptions options_;

  std::mutex mu_;
  std::map<domain::EntityId, PendingPaths> pending_;  // by the trigger's own id; entries are never erased
  std::optional<persistence::DatabaseVersion> seen_;  // at the last look

  // Called under wakesMu_, so that a dropped handle's wake is never called afterwards.
  std::mutex wakesMu_;
  std::uint64_t nextWake_ = 0;
  std::map<std::uint64_t, std::pair<domain::EntityId, std::function<void()>>> wakes_;

  Scheduler::JobHandle look_;  // last: it ends first
};

}  // namespace nolvo::app
