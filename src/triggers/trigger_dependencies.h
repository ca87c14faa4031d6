// Everything the trigger agents and their loops (discovery, task creation, status monitor) need from the rest of
// the program, behind one interface: the file task state records, the activity log and the tasks endpoints of the
// service. The application implements it once over its stores and client and owns that one object, which
// outlives every agent and monitor; they hold it by reference. Tests give a fake.
//
// Threads: every agent's watcher and creator threads, the creator's upload workers and the monitor's thread call
// it at once, so implementations must be safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/errors.h"
#include "domain/records.h"
#include "domain/shared_record.h"
#include "ioutils/byte_stream.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

using domain::SharedTrigger;

// One record's new state, as SetState takes it.
struct StateChange {
  std::string file, state, clientAction, movedTo;
};

class TriggerDependencies {
 public:
  virtual ~TriggerDependencies() = default;

  // The file's record; an error (domain::ErrFileTaskStateNotFound, or a failure to read) when there is none.
  virtual Result<domain::FileTaskState> GetFileTaskState(const std::string& file) = 0;
  // The trigger's pending records, read once per pass instead of one look-up per pending file.
  virtual Result<std::vector<domain::FileTaskState>> GetAllPendingForTrigger(const domain::TriggerId& triggerId) = 0;
  // The paths of the trigger's pending records in byte order, one by one; `visit` must not call back in.
  virtual Status ForEachPendingFile(const domain::TriggerId& triggerId,
                                    const std::function<void(std::string_view)>& visit) = 0;
  // Records and files in progress of every trigger (the status monitor's work).
  virtual Result<std::vector<domain::FileTaskState>> GetAllInProgress() = 0;
  // A number that changes with every write to the records; none when it cannot be told, and then the pending
  // paths are read every pass.
  virtual std::optional<std::uint64_t> ChangeGeneration() = 0;
  // The paths whose records were written after `generation` (a ChangeGeneration value), each once; none when
  // they cannot all be named, and then the pending paths are read again.
  virtual std::optional<std::vector<std::string>> ChangedSince(std::uint64_t generation) = 0;
  // A number that changes whenever a record may have become pending; none when it cannot be told, and then the
  // pending records are read every pass.
  virtual std::optional<std::uint64_t> PendingGeneration() = 0;

  virtual Status AddPending(const std::string& file, const domain::TriggerId& triggerId) = 0;
  // A non-empty `movedTo` is the file's new path, which the record takes in the same write.
  virtual Status SetRunningState(const std::string& file, const domain::EntityId& taskId, std::string_view movedTo) = 0;
  virtual Status SetState(const std::string& file, std::string_view state, std::string_view clientAction,
                          std::string_view movedTo) = 0;
  virtual Status DeleteFileTaskState(const std::string& file) = 0;

  // The joint writes below each cost one commit instead of one per record. Each stores all of its writes or
  // (on failure) none and logs nothing; one that cannot be made fails, and the caller writes one by one.
  // AddPending for all the new files of a discovery pass.
  virtual Status AddPendingFiles(std::span<const std::string_view> files, const domain::TriggerId& triggerId) {
    (void)files;
    (void)triggerId;
    return Fail("pending files are recorded one by one");
  }
  // SetRunningState and the created task's event.
  virtual Status SetRunningStateWithEvent(const std::string& file, const domain::EntityId& taskId,
                                          std::string_view movedTo, const domain::Event& event) {
    (void)file;
    (void)taskId;
    (void)movedTo;
    (void)event;
    return Fail("the running state and its event are written one by one");
  }
  // SetState for every change of a status monitor cycle.
  virtual Status SetStates(std::span<const StateChange> changes) {
    (void)changes;
    return Fail("states are written one by one");
  }

  // An entry of the activity log.
  virtual Status AddEvent(const domain::Event& event) = 0;

  // Uploads `content` as a new task of `projectId` and closes it. When the service refused the file itself
  // (repeating the upload would be refused again) the error carries domain::ServiceRefusal.
  virtual Result<domain::Task> CreateTask(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                          const domain::UploadFileInfo& info, std::string_view projectId) = 0;
  // Every task the service shows this installation.
  virtual Result<std::vector<domain::Task>> ListTasks(const Context& ctx) = 0;
};

}  // namespace nolvo::triggers
