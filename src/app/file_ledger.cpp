/*
 * Turns the trigger loops' reads and writes into calls on the file state store and the events
 * store. Writes that belong together are given to triggers::WriteJointly in two forms, one
 * covering them all and one for a single index. Generations and the list of changed files report a
 * store failure as an empty optional, while the other reads pass the error on.
 */
#include "app/file_ledger.h"

namespace nolvo::app {

FileLedger::FileLedger(persistence::FileTaskStateStore& fileTaskStates, persistence::EventsStore& events)
    : fileTaskStates_(fileTaskStates), events_(events) {}

Result<domain::FileTaskState> FileLedger::Find(const std::string& file) { return fileTaskStates_.Get(file); }

Status FileLedger::ForEachPending(const domain::TriggerId& triggerId,
                                  const std::function<void(std::string_view)>& visit) {
  return fileTaskStates_.ForEachPendingFile(triggerId, visit);
}

// A generation that cannot be read is one that cannot be told: the loops then read the records every pass.
std::optional<std::uint64_t> FileLedger::Generation() {
  auto generation = fileTaskStates_.ChangeGeneration();
  if (!generation) return std::nullopt;
  return *generation;
}

// An empty optional means the store could not tell what changed, which is not the same as an empty
// list. A caller must keep the two apart or it would take a failed read for no changes.
std::optional<std::vector<std::string>> FileLedger::WrittenSince(std::uint64_t generation) {
  auto changed = fileTaskStates_.ChangedSince(generation);
  if (!changed) return std::nullopt;
  return std::move(*changed);
}

void FileLedger::RecordPending(std::span<const std::string> files, const domain::TriggerId& triggerId,
                               const triggers::Written& written) {
  // The joint form is asked for only from two files up: three files are offered to AddPendingFiles
  // at once, while a single one has the flag false and goes to AddPending.
  triggers::WriteJointly(
      files.size(), files.size() > 1,
      [&] {
        // These views borrow the caller's strings, so they must not be kept beyond this call.
        const std::vector<std::string_view> paths(files.begin(), files.end());
        return fileTaskStates_.AddPendingFiles(paths, triggerId);
      },
      [&](std::size_t i) { return fileTaskStates_.AddPending(files[i], triggerId); }, written);
}

std::optional<std::uint64_t> FileLedger::PendingGeneration() {
  auto generation = fileTaskStates_.PendingGeneration();
  if (!generation) return std::nullopt;
  return *generation;
}

Result<std::vector<domain::FileTaskState>> FileLedger::Pending(const domain::TriggerId& triggerId) {
  return fileTaskStates_.GetAllPendingForTrigger(triggerId);
}

triggers::StartRecorded FileLedger::RecordStart(const std::string& file, const domain::EntityId& taskId,
                                                std::string_view movedTo, const domain::Event& event) {
  // The running state and its event go to the store in one write when it can take them together: one commit
  // instead of two, and no instant at which the one is stored without the other.
  triggers::StartRecorded recorded;
  // The count is 1 yet the flag is true, because this one item is itself two records. The outcome
  // callback is empty since the result is collected in recorded.
  triggers::WriteJointly(
      1, true, [&] { return fileTaskStates_.SetRunningStateWithEvent(file, taskId, movedTo, events_, event); },
      [&](std::size_t) {
        // The state goes first and the event follows only if it was stored, so no event tells of a
        // start that has no record. A failed event shows in recorded.event alone and does not
        // change the status returned here.
        recorded.running = fileTaskStates_.SetRunningState(file, taskId, movedTo);
        if (recorded.running) recorded.event = events_.Add(event);
        return recorded.running;
      },
      [](std::size_t, const Status&) {});
  return recorded;
}

Status FileLedger::RecordState(const domain::StateChange& change) {
  return fileTaskStates_.SetState(change.file, change.state, change.clientAction, change.movedTo);
}

Status FileLedger::Forget(const std::string& file) { return fileTaskStates_.Delete(file); }

Result<std::vector<domain::FileTaskState>> FileLedger::InProgress() { return fileTaskStates_.GetAllInProgress(); }

void FileLedger::Settle(std::span<const domain::StateChange> changes, const triggers::Written& written) {
  triggers::WriteJointly(
      changes.size(), changes.size() > 1, [&] { return fileTaskStates_.SetStates(changes); },
      [&](std::size_t i) { return RecordState(changes[i]); }, written);
}

}  // namespace nolvo::app
