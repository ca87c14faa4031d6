// What the trigger loops need from the rest of the program, one small mediator per need: the records of the
// files each loop works on (discovery, task creation, the status monitor), read and written through the file
// ledger that the application builds over its stores, and the two questions to the service (upload a file, list
// the tasks). The application owns one object of each, which outlives every agent and the monitor; the loops hold
// them by reference. Tests give fakes.
//
// Threads: every agent's discovery and creator, the creator's upload workers and the monitor call them at once, so
// implementations must be safe to call from several threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/errors.h"
#include "domain/records.h"
#include "domain/shared_record.h"
#include "fs/folder_files.h"
#include "ioutils/byte_stream.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

using domain::SharedTrigger;
using domain::StateChange;

// Tells a writer the outcome of the write of item `index` of the items it was given.
using Written = std::function<void(std::size_t index, const Status& written)>;

// The discovery loop's records: which of the files it lists wait for their upload already, and the record of the
// new ones.
class DiscoveryRecords {
 public:
  virtual ~DiscoveryRecords() = default;

  // The file's record; an error (domain::ErrFileTaskStateNotFound, or a failure to read) when there is none.
  virtual Result<domain::FileTaskState> Find(const std::string& file) = 0;
  // Which entries of the listing have a pending record of the trigger (matched on the trigger's own id, whatever
  // the project): `pending` gets one flag per entry, in the listing's order.
  virtual Status MarkPending(const domain::TriggerId& triggerId, const fs::FolderListing& listing,
                             std::vector<bool>& pending) = 0;
  // Records the files as pending under the trigger, together when there are several (one commit for a pass).
  virtual void RecordPending(std::span<const std::string> files, const domain::TriggerId& triggerId,
                             const Written& written) = 0;
};

// What recording a created task stored: the file's record and the task's event, each with its own outcome.
struct StartRecorded {
  Status running = Ok();  // the record, now "running" with its task
  Status event = Ok();    // the event; not tried when the record failed
};

// The task creator's records: the trigger's pending files, and the start of each one's task.
class CreatorRecords {
 public:
  virtual ~CreatorRecords() = default;

  // The file's record; an error (domain::ErrFileTaskStateNotFound, or a failure to read) when there is none.
  virtual Result<domain::FileTaskState> Find(const std::string& file) = 0;
  // The paths of the trigger's pending records (matched on the trigger's own id, whatever the project), one by
  // one in byte order; `visit` must be quick and must not call back in.
  virtual Status ForEachPending(const domain::TriggerId& triggerId,
                                const std::function<void(std::string_view)>& visit) = 0;
  // Calls `wake` whenever a record of the trigger may have become pending, from any thread, until the handle is
  // dropped; a dropped handle's `wake` is not called afterwards. `wake` must not call back in.
  [[nodiscard]] virtual std::shared_ptr<void> WakeWhenPending(const domain::TriggerId& triggerId,
                                                              std::function<void()> wake) = 0;
  // The file's record becomes "running" with the task (under `movedTo` when that is not empty), and `event` is
  // added to the activity log: in one write when the ledger can, else one after the other.
  virtual StartRecorded RecordStart(const std::string& file, const domain::EntityId& taskId,
                                    std::string_view movedTo, const domain::Event& event) = 0;
  // The file's record takes the state (under `movedTo` when that is not empty).
  virtual Status RecordState(const StateChange& change) = 0;
  // The file's record is gone; a file without one is success.
  virtual Status Forget(const std::string& file) = 0;
};

// The status monitor's records: the files whose task is under way, and their new states.
class MonitorRecords {
 public:
  virtual ~MonitorRecords() = default;

  // Records and files in progress of every trigger.
  virtual Result<std::vector<domain::FileTaskState>> InProgress() = 0;
  // Stores every change, together when there are several (one commit for a cycle).
  virtual void RecordStates(std::span<const StateChange> changes, const Written& written) = 0;
};

// The folder bound to a trigger, where the status monitor files the trigger's files.
struct BoundTriggerFolder {
  std::string root;
  // Why the folder is not there as the bound folder (a share unmounted, dead, replaced): its files stay as they
  // are until it is back. None when it is, as far as its agent knows.
  std::optional<Error> away;
};

// The status monitor's view of the bindings: a file's trigger folder is never guessed from the file's path.
class TriggerFolders {
 public:
  virtual ~TriggerFolders() = default;
  // The folder bound to the trigger, and whether it was away when its agent last looked, without looking at the
  // folder (a share that hangs must not hold up the other folders); none when no folder is bound to it.
  virtual std::optional<BoundTriggerFolder> FolderOf(const domain::TriggerId& trigger) = 0;
  // Why the trigger's folder is away now, looked at afresh; none when it is there. Called where waiting on that
  // folder costs only that folder.
  virtual std::optional<Error> AwayNow(const domain::TriggerId& trigger) {
    auto bound = FolderOf(trigger);
    return bound ? bound->away : std::nullopt;
  }
};

// The service's side of task creation.
class TaskUploader {
 public:
  virtual ~TaskUploader() = default;
  // Uploads `content` as a new task of `projectId` and closes it. When the service refused the file itself
  // (repeating the upload would be refused again) the error carries domain::ServiceRefusal.
  virtual Result<domain::Task> CreateTask(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                          const domain::UploadFileInfo& info, std::string_view projectId) = 0;
};

// The service's side of the status monitor.
class TaskLister {
 public:
  virtual ~TaskLister() = default;
  // The tasks the service shows this installation whose ids are among `ids`, in the service's order. The
  // service lists every task of the account, finished ones included; only those asked about are kept.
  virtual Result<std::vector<domain::Task>> ListTasks(const Context& ctx,
                                                      const std::unordered_set<domain::EntityId>& ids) = 0;
};

// What one trigger agent's loops need; each part outlives the agent.
struct AgentDependencies {
  DiscoveryRecords& discovery;
  CreatorRecords& creator;
  TaskUploader& uploader;
};

}  // namespace nolvo::triggers
