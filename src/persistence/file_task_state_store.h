// The tracking record of every file a trigger agent picks up (table files_state of agent.db): its trigger, the
// task the service created for it, the task's last known state and when things happened. The discovery loops
// queue files as pending, the task creators record created tasks, the status monitor records states, the
// export runners ask where a task came from, and the user interface lists and deletes records. The clean-up
// removes finished records older than 30 days, but keeps those that still guard a file (see GuardsItsFile)
// while the file is there.
//
// Any thread may call any operation; each statement runs alone on the database's one connection. Sequences of
// calls are not atomic with respect to other callers.
#pragma once

#include <chrono>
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
#include "logging/logger.h"
#include "persistence/models.h"
#include "persistence/sqlite_client.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace nolvo::persistence {

class EventsStore;

using domain::ErrFileTaskStateNotFound;

using domain::StateChange;

// Whether an old finished record still guards its file from being uploaded again: such a record stays while
// something exists at its path; any other goes.
using GuardsItsFile = std::function<bool(const domain::FileTaskState&)>;

struct FileTaskStateStoreOptions {
  // Pause between two clean-ups (DeleteOldRecords), which the application schedules.
  std::chrono::nanoseconds cleanupInterval = std::chrono::minutes(30);
  // The clock whose readings are stored as "now".
  Clock clock;
};

// Which database the store reads and how far other connections have written to it: equal versions mean that no
// other program wrote in between and the database was not opened anew.
struct DatabaseVersion {
  std::uint64_t epoch = 0;  // the client's connection epoch
  std::uint64_t data = 0;   // SQLite's data_version on that connection
  friend bool operator==(const DatabaseVersion&, const DatabaseVersion&) = default;
};

class FileTaskStateStore {
 public:
  // `client` outlives the store and its cleanup worker.
  FileTaskStateStore(SqliteClient& client, logging::Logger logger, FileTaskStateStoreOptions options = {});
  ~FileTaskStateStore();
  FileTaskStateStore(const FileTaskStateStore&) = delete;
  FileTaskStateStore& operator=(const FileTaskStateStore&) = delete;

  // Records the file as "pending" under the trigger; a known file is reset to pending and forgets its task.
  Status AddPending(std::string_view file, const domain::TriggerId& triggerId);
  // AddPending for every file, in one write: all of them are recorded, or (on failure) none.
  Status AddPendingFiles(std::span<const std::string_view> files, const domain::TriggerId& triggerId);
  // "running" with the task, task_created_at = now. A file without a record changes nothing. A non-empty
  // `movedTo` is the file's new path, which the record takes in the same write (a stale record of that path is
  // replaced).
  Status SetRunningState(std::string_view file, const domain::EntityId& taskId, std::string_view movedTo = {});
  // SetRunningState and the event of the created task (added to `events`) in one write: both are stored, or
  // (on failure) neither, and nothing is logged.
  Status SetRunningStateWithEvent(std::string_view file, const domain::EntityId& taskId, std::string_view movedTo,
                                  EventsStore& events, const domain::Event& event);
  // The state and client action as given, task_state_update_time = now. A file without a record changes nothing.
  // `movedTo` as for SetRunningState.
  Status SetState(std::string_view file, std::string_view state, std::string_view clientAction,
                  std::string_view movedTo = {});
  // SetState for every change, in one write: all of them are stored, or (on failure) none.
  Status SetStates(std::span<const StateChange> changes);
  // The record of `file` now names `movedTo` (a stale record of that path is replaced).
  Status Relocate(std::string_view file, std::string_view movedTo);

  // ErrFileTaskStateNotFound when no record matches.
  Result<domain::FileTaskState> Get(std::string_view file);
  Result<domain::FileTaskState> GetByTaskId(const domain::EntityId& taskId);

  // Newest task_created_at first; pending records last.
  Result<std::vector<domain::FileTaskState>> GetAll();
  // Pending records of the trigger (matched on the trigger's own id, whatever the project).
  Result<std::vector<domain::FileTaskState>> GetAllPendingForTrigger(const domain::TriggerId& triggerId);
  // The paths of the same records, in byte order, handed to `visit` one by one while the database is held:
  // `visit` must be quick and must not call the store. Nothing is copied or converted, so a discovery pass can
  // compare thousands of them with its listing for less than the listing costs.
  Status ForEachPendingFile(const domain::TriggerId& triggerId, const std::function<void(std::string_view)>& visit);
  // Moves on when another connection (another program) has written to the database, or the database was opened
  // anew; this store's own writes leave it as it is. Costs SQLite a file lock and a read of the database header.
  Result<DatabaseVersion> ReadDatabaseVersion();
  // All records but the pending and the completed ones, in GetAll's order.
  Result<std::vector<domain::FileTaskState>> GetAllButPendingAndCompleted();
  // The triggers that have records, each once, read without reading the records.
  Result<std::vector<domain::TriggerId>> GetRecordedTriggerIds();
  // Records neither pending nor finished, newest first.
  Result<std::vector<domain::FileTaskState>> GetAllInProgress();
  // Finished records whose task_created_at lies before the date 30 days ago (UTC).
  Result<std::vector<domain::FileTaskState>> GetFinishedRecordsOlderThan30Days();

  // A file without a record is success.
  Status Delete(std::string_view file);
  // Deletes the old finished records but those that guard their file and whose file still exists; failures are
  // logged.
  void DeleteOldRecords(const GuardsItsFile& guardsItsFile);

 private:
  static Status insertPending(Connection& conn, std::string_view file, const std::string& projectId,
                              const std::string& triggerId, const std::string& now);
  static Status updateState(Connection& conn, const StateChange& change, const std::string& now);
  static Status updateRunning(Connection& conn, std::string_view file, const domain::EntityId& taskId,
                              std::string_view movedTo, const std::string& now);
  Result<std::vector<domain::FileTaskState>> list(std::string_view sql, std::span<const std::string_view> args);
  Result<std::optional<models::FileTaskState>> queryOne(std::string_view sql, std::string_view key);

  SqliteClient& client_;
  logging::Logger logger_;
  FileTaskStateStoreOptions options_;
};

}  // namespace nolvo::persistence
