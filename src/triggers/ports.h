// What the trigger loops need from the rest of the agent, as small interfaces: the file task state store,
// the events store and the tasks endpoints. The application wires the real stores and client in through the
// adapters of store_adapters.h; tests give fakes. Implementations must be safe to call from several threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/tasks_client.h"
#include "domain/records.h"
#include "domain/shared_record.h"
#include "ioutils/byte_stream.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

using domain::SharedTrigger;

// The discovery loop: is the file known, and recording it as pending.
class PendingFileRecorder {
 public:
  virtual ~PendingFileRecorder() = default;
  // The file's record; an error (of any kind) when there is none.
  virtual Result<domain::FileTaskState> Get(const std::string& file) = 0;
  // The trigger's pending records, read once per pass instead of one look-up per pending file.
  virtual Result<std::vector<domain::FileTaskState>> GetAllPendingForTrigger(const domain::TriggerId& triggerId) = 0;
  // The paths of the trigger's pending records in byte order, one by one; `visit` must not call the store.
  virtual Status ForEachPendingFile(const domain::TriggerId& triggerId,
                                    const std::function<void(std::string_view)>& visit) {
    auto records = GetAllPendingForTrigger(triggerId);
    if (!records) return Fail(records.error());
    std::vector<std::string> files;
    for (auto& record : *records) files.push_back(std::move(record.File));
    std::sort(files.begin(), files.end());
    for (const auto& file : files) visit(file);
    return Ok();
  }
  virtual Status AddPending(const std::string& file, const domain::TriggerId& triggerId) = 0;
  // AddPending for all the files of a pass in one write: all are recorded, or none. A store that cannot write
  // them together fails, and the caller records them one by one.
  virtual Status AddPendingFiles(std::span<const std::string_view> files, const domain::TriggerId& triggerId) {
    (void)files;
    (void)triggerId;
    return Fail("the store records pending files one by one");
  }
  // A number that changes with every write to the records; none when the store cannot tell, and then the
  // pending paths are read every pass.
  virtual std::optional<std::uint64_t> ChangeGeneration() { return std::nullopt; }
};

// The task creator: the trigger's pending records and the states it writes.
class PendingTaskStore {
 public:
  virtual ~PendingTaskStore() = default;
  virtual Result<std::vector<domain::FileTaskState>> GetAllPendingForTrigger(const domain::TriggerId& triggerId) = 0;
  // A number that changes whenever a record may have become pending; none when the store cannot tell, and then
  // the pending records are read every pass.
  virtual std::optional<std::uint64_t> PendingGeneration() { return std::nullopt; }
  // A non-empty `movedTo` is the file's new path, which the record takes in the same write.
  virtual Status SetRunningState(const std::string& file, const domain::EntityId& taskId,
                                 std::string_view movedTo = {}) = 0;
  virtual Status SetState(const std::string& file, std::string_view state, std::string_view clientAction,
                          std::string_view movedTo = {}) = 0;
  // SetRunningState and the created task's event in one write: both are stored, or neither. Nothing is logged;
  // a store that cannot write them together fails, and the caller writes them one by one.
  virtual Status SetRunningStateWithEvent(const std::string& file, const domain::EntityId& taskId,
                                          std::string_view movedTo, const domain::Event& event) {
    (void)file;
    (void)taskId;
    (void)movedTo;
    (void)event;
    return Fail("the store writes the running state and the event one by one");
  }
  // Start-up reconciliation: the record of one path, and forgetting one.
  virtual Result<domain::FileTaskState> Get(const std::string& file) = 0;
  virtual Status Delete(const std::string& file) = 0;
};

// One record's new state, as SetState takes it.
struct StateChange {
  std::string file, state, clientAction, movedTo;
};

// The task status monitor: the records in progress and their new states.
class TaskProgressStore {
 public:
  virtual ~TaskProgressStore() = default;
  virtual Result<std::vector<domain::FileTaskState>> GetAllInProgress() = 0;
  virtual Status SetState(const std::string& file, std::string_view state, std::string_view clientAction,
                          std::string_view movedTo = {}) = 0;
  // SetState for every change in one write: all are stored, or none. A store that cannot write them together
  // fails, and the caller writes them one by one.
  virtual Status SetStates(std::span<const StateChange> changes) {
    (void)changes;
    return Fail("the store writes states one by one");
  }
};

using domain::EventRecorder;

// Uploading a file as a new task. The error is, or wraps, net::BasicErrorResponse when the service rejected
// the file with a message.
class TaskUploader {
 public:
  virtual ~TaskUploader() = default;
  virtual Result<client::Task> Create(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                      const client::UploadFileInfo& info, std::string_view projectId) = 0;
};

class TaskLister {
 public:
  virtual ~TaskLister() = default;
  virtual Result<std::vector<client::Task>> List(const Context& ctx) = 0;
};

}  // namespace nolvo::triggers
