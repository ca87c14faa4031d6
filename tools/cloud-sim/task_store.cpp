/*
 * Keeps tasks in creation order and works out a task's state on request: clock time since the
 * upload decides it until a state is pinned. Each export step checks the current state, then pins
 * the next one, so a start comes before a completion or failure unless ForceState puts the task
 * there directly. Methods that reach the records take mutex_, while StateOf, Snapshot and
 * FindLocked rely on their caller holding it. Callers receive snapshots, not references into the
 * store.
 */
#include "task_store.h"

#include <ctime>

#include <fmt/format.h>

namespace nolvo::cloudsim {
namespace {

// Seconds and milliseconds come from one clock reading, so they belong together. tm_year counts
// from 1900 and tm_mon from 0, hence the additions.
std::string UtcNowRfc3339() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

TaskActionError NotFound(const SimId& id) { return {404, fmt::format("Task '{}' not found", id.Short())}; }

// The client action is mentioned only when there is one.
TaskActionError WrongState(std::string_view action, const std::pair<std::string, std::string>& state) {
  return {409, fmt::format("Cannot {} while the task is in state '{}'{}", action, state.first,
                           state.second.empty() ? "" : fmt::format(" with client action '{}'", state.second))};
}

}  // namespace

TaskStore::TaskStore(const SimClock& clock, StepTiming timing) : clock_(clock), timing_(timing) {}

// A pinned state wins over time. Otherwise, with 2 s queued and 3 s running, a task is queued at 1
// s, running from exactly 2 s and at its outcome from exactly 5 s.
std::pair<std::string, std::string> TaskStore::StateOf(const Record& record) const {
  if (record.pinnedState) return *record.pinnedState;
  const auto elapsed = clock_.Now() - record.uploadedAt;
  if (elapsed < timing_.queued) return {std::string(kStateQueued), ""};
  if (elapsed < timing_.queued + timing_.running) return {std::string(kStateRunning), ""};
  switch (record.data.outcome) {
    case TaskOutcome::Failed:
      return {std::string(kStateFailed), ""};
    case TaskOutcome::TimedOut:
      return {std::string(kStateTimedOut), ""};
    case TaskOutcome::Cancelled:
      return {std::string(kStateCancelled), ""};
    // Any other outcome counts as success. A project with a file system exporter then waits for
    // the client to start the export; time alone does not move it on.
    default:
      if (record.data.project.hasFileSystemExporter) return {std::string(kStateStartAction), std::string(kActionExport)};
      return {std::string(kStateCompleted), ""};
  }
}

// The stored data does not carry the current state, so it is filled into the copy here.
TaskSnapshot TaskStore::Snapshot(const Record& record) const {
  TaskSnapshot snapshot = record.data;
  auto [state, action] = StateOf(record);
  snapshot.state = std::move(state);
  snapshot.clientAction = std::move(action);
  return snapshot;
}

// The index holds positions in records_, so the pointer is meant for use only while the lock is
// held.
TaskStore::Record* TaskStore::FindLocked(const SimId& id) {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : &records_[it->second];
}

const TaskStore::Record* TaskStore::FindLocked(const SimId& id) const {
  const auto it = index_.find(id);
  return it == index_.end() ? nullptr : &records_[it->second];
}

TaskSnapshot TaskStore::Create(const ProjectInfo& project, UploadInfo upload, TaskOutcome outcome) {
  Record record;
  record.data.id = RandomSimId();
  record.data.collectionId = RandomSimId();
  record.data.project = project;
  // This stamp is wall-clock time, so it ignores simulated advances; uploadedAt below follows the
  // simulator's clock and drives the state.
  record.data.createdAt = UtcNowRfc3339();
  record.data.outcome = outcome;
  record.data.upload = std::move(upload);
  record.uploadedAt = clock_.Now();
  std::lock_guard lock(mutex_);
  // The size before the append is the new record's position, so this must come before push_back:
  // the first task gets 0.
  index_[record.data.id] = records_.size();
  records_.push_back(std::move(record));
  return Snapshot(records_.back());
}

// Filters that are set must all match; an unset one lets every task through. Results keep creation
// order.
std::vector<TaskSnapshot> TaskStore::List(const TaskFilter& filter) const {
  std::vector<TaskSnapshot> out;
  std::lock_guard lock(mutex_);
  for (const Record& record : records_) {
    if (filter.projectKey && record.data.project.key != *filter.projectKey) continue;
    const auto [state, action] = StateOf(record);
    if (filter.state && state != *filter.state) continue;
    if (filter.clientAction && action != *filter.clientAction) continue;
    out.push_back(Snapshot(record));
  }
  return out;
}

std::optional<TaskSnapshot> TaskStore::Get(const SimId& id) const {
  std::lock_guard lock(mutex_);
  const Record* record = FindLocked(id);
  if (record == nullptr) return std::nullopt;
  return Snapshot(*record);
}

std::size_t TaskStore::Count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// Accepts any text for state and action without checking it, and leaves the export record as it
// was. The pin stays until an export step or another call replaces it.
std::optional<TaskSnapshot> TaskStore::ForceState(const SimId& id, std::string state, std::string clientAction) {
  std::lock_guard lock(mutex_);
  Record* record = FindLocked(id);
  if (record == nullptr) return std::nullopt;
  record->pinnedState = {std::move(state), std::move(clientAction)};
  return Snapshot(*record);
}

std::expected<TaskSnapshot, TaskActionError> TaskStore::StartExport(const SimId& id, const ExportPlanner& planner) {
  std::lock_guard lock(mutex_);
  Record* record = FindLocked(id);
  if (record == nullptr) return std::unexpected(NotFound(id));
  const auto state = StateOf(*record);
  if (state.first != kStateStartAction || state.second != kActionExport) {
    return std::unexpected(WrongState("start the export", state));
  }
  // The planner sees the task still waiting to start and runs under the lock, so other calls to
  // the store wait for it. It comes before any change to the record: if it throws, the task can
  // still be started.
  ExportPlan plan = planner(Snapshot(*record));
  ExportRecord& exportRecord = record->data.exportRecord;
  // A repeated start is refused with 409 because of the pin below; the count passes 1 only if
  // ForceState sets the task back.
  ++exportRecord.starts;
  exportRecord.documents = std::move(plan.documents);
  exportRecord.files = std::move(plan.files);
  record->pinnedState = {std::string(kStateCompleteAction), std::string(kActionExport)};
  return Snapshot(*record);
}

std::expected<TaskSnapshot, TaskActionError> TaskStore::CompleteExport(const SimId& id) {
  std::lock_guard lock(mutex_);
  Record* record = FindLocked(id);
  if (record == nullptr) return std::unexpected(NotFound(id));
  const auto state = StateOf(*record);
  if (state.first != kStateCompleteAction || state.second != kActionExport) {
    return std::unexpected(WrongState("complete the export", state));
  }
  record->data.exportRecord.outcome = "completed";
  // Pinning the final state also makes a second completion, or a later failure, answer 409.
  record->pinnedState = {std::string(kStateCompleted), ""};
  return Snapshot(*record);
}

std::expected<TaskSnapshot, TaskActionError> TaskStore::FailExport(const SimId& id, std::string message) {
  std::lock_guard lock(mutex_);
  Record* record = FindLocked(id);
  if (record == nullptr) return std::unexpected(NotFound(id));
  const auto state = StateOf(*record);
  if (state.first != kStateCompleteAction || state.second != kActionExport) {
    return std::unexpected(WrongState("fail the export", state));
  }
  // The files from the start are kept, so they can still be fetched after a failed export.
  record->data.exportRecord.outcome = "failed";
  record->data.exportRecord.failureMessage = std::move(message);
  record->pinnedState = {std::string(kStateFailed), ""};
  return Snapshot(*record);
}

std::expected<std::shared_ptr<const std::string>, TaskActionError> TaskStore::ExportedFile(const SimId& id,
                                                                                         std::size_t index) const {
  std::lock_guard lock(mutex_);
  const Record* record = FindLocked(id);
  if (record == nullptr) return std::unexpected(NotFound(id));
  const auto& files = record->data.exportRecord.files;
  // A null entry in the plan's files is answered like an index past the end. The shared pointer
  // returned below keeps the content alive even if the store is cleared meanwhile.
  if (index >= files.size() || files[index] == nullptr) {
    return std::unexpected(TaskActionError{404, fmt::format("Exported file {} of task '{}' not found", index, id.Short())});
  }
  return files[index];
}

void TaskStore::Clear() {
  std::lock_guard lock(mutex_);
  // Both go together under one lock, since index_ refers to positions in records_.
  records_.clear();
  index_.clear();
}

void TaskStore::SetTiming(StepTiming timing) {
  std::lock_guard lock(mutex_);
  // Takes effect on existing tasks too, as unpinned states are computed from it: a longer running
  // time can turn a completed task back to running.
  timing_ = timing;
}

StepTiming TaskStore::Timing() const {
  std::lock_guard lock(mutex_);
  return timing_;
}

}  // namespace nolvo::cloudsim
