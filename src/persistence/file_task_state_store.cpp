#include "persistence/file_task_state_store.h"

#include <algorithm>
#include <array>
#include <deque>

#include "fs/directory.h"
#include "persistence/db_time.h"
#include "persistence/events_store.h"
#include "persistence/indexes.h"
#include "persistence/models.h"

namespace nolvo::persistence {

namespace {

namespace TaskState = domain::TaskState;

// ReadRow fetches these by position, 0 to 7, so the order here and the indexes there must change
// together.
constexpr std::string_view kColumns =
    "file, project_id, trigger_id, task_id, task_created_at, task_state, task_client_action, task_state_update_time";

// "?, ?, ?" for three values.
std::string Placeholders(std::size_t n) {
  std::string out;
  // The text has one mark per value and no values. The caller binds them afterwards from the same
  // array whose size it passed, which keeps the two counts equal.
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// A stored time that cannot be read makes the whole read fail, like any other failure of the query.
Result<Time> TimeColumn(const Statement& stmt, int column, std::string_view name) {
  auto t = ParseDbTime(stmt.ColumnText(column));
  if (!t) return Wrapf(t.error(), "reading column {}", name);
  return t;
}

// Copies the row as it is stored and parses just the two times. Ids stay text here and are checked
// in fileStatusModelToDomainObject.
Result<models::FileTaskState> ReadRow(const Statement& stmt) {
  models::FileTaskState row;
  row.File = stmt.ColumnText(0);
  row.ProjectId = stmt.ColumnText(1);
  row.TriggerId = stmt.ColumnText(2);
  row.TaskId = stmt.ColumnText(3);
  auto created = TimeColumn(stmt, 4, "task_created_at");
  if (!created) return Fail(created.error());
  row.TaskCreatedAt = *created;
  row.TaskState = stmt.ColumnText(5);
  row.TaskClientAction = stmt.ColumnText(6);
  auto updated = TimeColumn(stmt, 7, "task_state_update_time");
  if (!updated) return Fail(updated.error());
  row.TaskStateUpdateTime = *updated;
  return row;
}

Result<domain::FileTaskState> fileStatusModelToDomainObject(models::FileTaskState&& row) {
  auto triggerId = domain::NewTriggerIdFrom(row.ProjectId, row.TriggerId);
  if (!triggerId)
    return Wrapf(triggerId.error(), "could not create trigger ID from '{}' '{}'", row.ProjectId, row.TriggerId);
  domain::FileTaskState state;
  state.TriggerId = *triggerId;
  state.TaskState = std::move(row.TaskState);
  state.TaskClientAction = std::move(row.TaskClientAction);
  state.TaskCreatedAt = row.TaskCreatedAt;
  state.TaskStateUpdateTime = row.TaskStateUpdateTime;
  // A pending record is stored with an empty task id, which is no error: state.TaskId then keeps
  // its default. Any other text has to parse.
  if (!row.TaskId.empty()) {
    auto taskId = domain::NewEntityIdFrom(row.TaskId);
    if (!taskId) return Wrapf(taskId.error(), "could not create task ID for file '{}' from '{}'", row.File, row.TaskId);
    state.TaskId = *taskId;
  }
  // The path is moved last because the error message above still needs it.
  state.File = std::move(row.File);
  return state;
}

// Reads every row of a prepared query. Rows are gathered in a deque, whose small blocks are cheap to grow, so
// that the list handed out is allocated once at its final size: growing one large vector step by step costs
// more than the query itself.
Result<std::deque<models::FileTaskState>> ReadRows(Statement& stmt) {
  // The result is all or nothing: an error on a later row discards those already gathered.
  std::deque<models::FileTaskState> rows;
  for (;;) {
    auto more = stmt.Step();
    if (!more) return Fail(more.error());
    if (!*more) return rows;
    auto row = ReadRow(stmt);
    if (!row) return Fail(row.error());
    rows.push_back(std::move(*row));
  }
}

}  // namespace

FileTaskStateStore::FileTaskStateStore(SqliteClient& client, logging::Logger logger,
                                       FileTaskStateStoreOptions options)
    : client_(client), logger_(std::move(logger)), options_(std::move(options)) {}

FileTaskStateStore::~FileTaskStateStore() = default;

Status FileTaskStateStore::insertPending(Connection& conn, std::string_view file, const std::string& projectId,
                                         const std::string& triggerId, const std::string& now) {
  // A path that already has a record is reset completely: the conflict clause overwrites all the
  // other columns, so no task id, client action or creation time of an earlier task survives. That
  // makes adding the same file twice harmless.
  auto stmt = conn.Prepare(
      "INSERT INTO files_state (file, project_id, trigger_id, task_id, task_created_at, task_state, "
      "task_client_action, task_state_update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (file) DO UPDATE SET project_id = excluded.project_id, trigger_id = excluded.trigger_id, "
      "task_id = excluded.task_id, task_created_at = excluded.task_created_at, task_state = excluded.task_state, "
      "task_client_action = excluded.task_client_action, task_state_update_time = excluded.task_state_update_time");
  if (!stmt) return Fail(stmt.error());
  // Marks a task that has not been created yet, as the text "0001-01-01 00:00:00+00:00". In lists
  // ordered by task_created_at descending, such records come last.
  static const std::string zeroTime = FormatDbTime(Time());
  stmt->Bind(1, file)
      .Bind(2, projectId)
      .Bind(3, triggerId)
      .Bind(4, "")
      .Bind(5, zeroTime)
      .Bind(6, TaskState::Pending)
      .Bind(7, "")
      .Bind(8, now);
  return stmt->Run();
}

Status FileTaskStateStore::AddPending(std::string_view file, const domain::TriggerId& triggerId) {
  // Wraps the one path as a span of length 1, so single and batch adds share the same write and
  // counting.
  return AddPendingFiles({&file, 1}, triggerId);
}

Status FileTaskStateStore::AddPendingFiles(std::span<const std::string_view> files,
                                           const domain::TriggerId& triggerId) {
  if (files.empty()) return Ok();
  const std::string now = FormatDbTime(options_.clock.Now());
  const std::string projectId = triggerId.ProjectId.String();
  const std::string trigger = triggerId.TriggerId.String();
  auto done = client_.Write([&](Connection& conn) -> Status {
    for (std::string_view file : files) {
      if (auto added = insertPending(conn, file, projectId, trigger, now); !added) return added;
    }
    return Ok();
  });
  if (!done) logger_.Error(fmt::format("Unable to insert file state record: {}", done.error()));
  return done;
}

Status FileTaskStateStore::updateRunning(Connection& conn, std::string_view file, const domain::EntityId& taskId,
                                         std::string_view movedTo, const std::string& now) {
  // The path is unique in the table, so when `movedTo` already belongs to another record, OR
  // REPLACE removes that record instead of failing. task_client_action and task_state_update_time
  // are left as they were. If no record has the path, nothing is updated and no error arises.
  auto stmt = conn.Prepare(
      "UPDATE OR REPLACE files_state SET file = ?, task_state = ?, task_id = ?, task_created_at = ? WHERE file = ?");
  if (!stmt) return Fail(stmt.error());
  // An empty `movedTo` means that the file stayed where it was, so the column is set to its
  // present value.
  stmt->Bind(1, movedTo.empty() ? file : movedTo)
      .Bind(2, TaskState::Running)
      .Bind(3, taskId.String())
      .Bind(4, now)
      .Bind(5, file);
  return stmt->Run();
}

Status FileTaskStateStore::SetRunningState(std::string_view file, const domain::EntityId& taskId,
                                           std::string_view movedTo) {
  const std::string now = FormatDbTime(options_.clock.Now());
  auto done = client_.Write([&](Connection& conn) {
    return updateRunning(conn, file, taskId, movedTo, now);
  });
  if (!done) logger_.Error(fmt::format("Unable to update file state record: {}", done.error()));
  return done;
}

Status FileTaskStateStore::SetRunningStateWithEvent(std::string_view file, const domain::EntityId& taskId,
                                                    std::string_view movedTo, EventsStore& events,
                                                    const domain::Event& event) {
  const std::string now = FormatDbTime(options_.clock.Now());
  auto done = client_.Write([&](Connection& conn) -> Status {
    if (auto running = updateRunning(conn, file, taskId, movedTo, now); !running) return running;
    return events.AddOn(conn, event);
  });
  // Not logged: the caller writes the two halves one by one after a failure, and those writes log their own.
  return done;
}

Status FileTaskStateStore::updateState(Connection& conn, const StateChange& change, const std::string& now) {
  // Unlike updateRunning, this leaves task_id and task_created_at alone, so the record still
  // belongs to the same task. A record already at the new path is replaced here as well.
  auto stmt = conn.Prepare(
      "UPDATE OR REPLACE files_state SET file = ?, task_state = ?, task_client_action = ?, "
      "task_state_update_time = ? WHERE file = ?");
  if (!stmt) return Fail(stmt.error());
  stmt->Bind(1, change.movedTo.empty() ? change.file : change.movedTo)
      .Bind(2, change.state)
      .Bind(3, change.clientAction)
      .Bind(4, now)
      .Bind(5, change.file);
  return stmt->Run();
}

Status FileTaskStateStore::SetState(std::string_view file, std::string_view state, std::string_view clientAction,
                                    std::string_view movedTo) {
  // StateChange owns its strings, so the views are copied. Going through SetStates keeps the
  // handling of "pending" in one place.
  const StateChange change{std::string(file), std::string(state), std::string(clientAction), std::string(movedTo)};
  return SetStates({&change, 1});
}

Status FileTaskStateStore::SetStates(std::span<const StateChange> changes) {
  if (changes.empty()) return Ok();
  const std::string now = FormatDbTime(options_.clock.Now());
  auto done = client_.Write([&](Connection& conn) -> Status {
    for (const StateChange& change : changes) {
      if (auto set = updateState(conn, change, now); !set) return set;
    }
    return Ok();
  });
  if (!done) logger_.Error(fmt::format("Unable to update file state record: {}", done.error()));
  return done;
}

Status FileTaskStateStore::Relocate(std::string_view file, std::string_view movedTo) {
  auto done = client_.Write([&](Connection& conn) -> Status {
    auto stmt = conn.Prepare("UPDATE OR REPLACE files_state SET file = ? WHERE file = ?");
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, movedTo).Bind(2, file);
    return stmt->Run();
  });
  if (!done) logger_.Error(fmt::format("Unable to update file state record: {}", done.error()));
  return done;
}

// Tells a failed query from a missing record: the first is an error, the second an empty optional.
// It logs nothing, so that Get and GetByTaskId can name what they were looking for.
Result<std::optional<models::FileTaskState>> FileTaskStateStore::queryOne(std::string_view sql, std::string_view key) {
  return client_.WithConnection([&](Connection& conn) -> Result<std::optional<models::FileTaskState>> {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, key);
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) return std::nullopt;
    auto row = ReadRow(*stmt);
    if (!row) return Fail(row.error());
    return std::move(*row);
  });
}

Result<std::vector<domain::FileTaskState>> FileTaskStateStore::list(std::string_view sql,
                                                                    std::span<const std::string_view> args) {
  // The connection is held while the rows are read and is free again during the conversion below,
  // so a long list does not keep writers waiting for it.
  auto rows = client_.WithConnection([&](Connection& conn) -> Result<std::deque<models::FileTaskState>> {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    int index = 1;
    // Parameters count from 1 and are bound in the order of `args`, which must match the question
    // marks in `sql`.
    for (std::string_view arg : args) stmt->Bind(index++, arg);
    return ReadRows(*stmt);
  });
  if (!rows) {
    logger_.Error(fmt::format("Unable to find file state records: {}", rows.error()));
    return Fail(rows.error());
  }
  std::vector<domain::FileTaskState> states;
  states.reserve(rows->size());
  for (auto& row : *rows) {
    auto state = fileStatusModelToDomainObject(std::move(row));
    // One bad id fails the whole list. This is not logged here, as the query itself succeeded.
    if (!state) return Fail(state.error());
    states.push_back(std::move(*state));
  }
  return states;
}

Result<domain::FileTaskState> FileTaskStateStore::Get(std::string_view file) {
  static const std::string sql =
      fmt::format("SELECT {} FROM files_state WHERE file = ? ORDER BY file LIMIT 1", kColumns);
  auto row = queryOne(sql, file);
  if (!row) {
    logger_.Error(fmt::format("Unable to find file state record for file '{}': {}", file, row.error()));
    return Fail(row.error());
  }
  // Reached after a query that worked but found no row, so a missing record is returned without a
  // log entry.
  if (!*row) return Fail(ErrFileTaskStateNotFound);
  return fileStatusModelToDomainObject(std::move(**row));
}

Result<domain::FileTaskState> FileTaskStateStore::GetByTaskId(const domain::EntityId& taskId) {
  // If several records carry the same task id, the one whose path sorts first is returned.
  static const std::string sql =
      fmt::format("SELECT {} FROM files_state WHERE task_id = ? ORDER BY file LIMIT 1", kColumns);
  const std::string id = taskId.String();
  auto row = queryOne(sql, id);
  if (!row) {
    logger_.Error(fmt::format("Unable to find file state record for file with task '{}': {}", id, row.error()));
    return Fail(row.error());
  }
  if (!*row) return Fail(ErrFileTaskStateNotFound);
  return fileStatusModelToDomainObject(std::move(**row));
}

Result<std::vector<domain::FileTaskState>> FileTaskStateStore::GetAll() {
  static const std::string sql = fmt::format("SELECT {} FROM files_state ORDER BY task_created_at desc", kColumns);
  return list(sql, {});
}

Result<std::vector<domain::FileTaskState>> FileTaskStateStore::GetAllButPendingAndCompleted() {
  static const std::string sql =
      fmt::format("SELECT {} FROM files_state WHERE task_state NOT IN ({}) ORDER BY task_created_at desc", kColumns,
                  Placeholders(domain::kUnfiledTaskStates.size()));
  // The same array supplies the number of marks and the values, so a state added to it needs no
  // change here.
  return list(sql, domain::kUnfiledTaskStates);
}

Result<std::vector<domain::TriggerId>> FileTaskStateStore::GetRecordedTriggerIds() {
  auto pairs =
      client_.WithConnection([&](Connection& conn) -> Result<std::vector<std::pair<std::string, std::string>>> {
        // DISTINCT compares the stored texts, so it removes equal spellings and leaves different
        // spellings of one id to the search below.
        auto stmt = conn.Prepare("SELECT DISTINCT project_id, trigger_id FROM files_state");
        if (!stmt) return Fail(stmt.error());
        std::vector<std::pair<std::string, std::string>> out;
        for (;;) {
          auto more = stmt->Step();
          if (!more) return Fail(more.error());
          if (!*more) return out;
          out.emplace_back(stmt->ColumnText(0), stmt->ColumnText(1));
        }
      });
  if (!pairs) {
    logger_.Error(fmt::format("Unable to find file state records: {}", pairs.error()));
    return Fail(pairs.error());
  }
  // Parsing waits until the connection is released. The ids keep the order in which the query
  // first returned them, and one pair that cannot be parsed fails the whole call.
  std::vector<domain::TriggerId> ids;
  for (const auto& [project, trigger] : *pairs) {
    auto id = domain::NewTriggerIdFrom(project, trigger);
    if (!id) return Wrapf(id.error(), "could not create trigger ID from '{}' '{}'", project, trigger);
    // The short and the long form of one id are two texts but one trigger.
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

Result<std::vector<domain::FileTaskState>> FileTaskStateStore::GetAllPendingForTrigger(
    const domain::TriggerId& triggerId) {
  // Written out so that the open-tasks index serves it.
  static const std::string sql =
      fmt::format("SELECT {} FROM files_state WHERE {} AND trigger_id == ? AND task_state == '{}'", kColumns,
                  kOpenFileTasks, TaskState::Pending);
  // The query compares the trigger's own part of the id; the project part is not used. The string
  // is a named local because `args` holds a view of it.
  const std::string id = triggerId.TriggerId.String();
  const std::array<std::string_view, 1> args = {id};
  return list(sql, args);
}

// Hands out the paths while the connection is held, so `visit` must not call back into a store. It
// cannot stop the scan, and after a failure part way through it has already seen the earlier
// paths.
Status FileTaskStateStore::ForEachPendingFile(const domain::TriggerId& triggerId,
                                              const std::function<void(std::string_view)>& visit) {
  // The open-files index holds the path, so the rows come from the index alone and already in path order.
  static const std::string sql =
      fmt::format("SELECT file FROM files_state WHERE {} AND task_state == '{}' AND trigger_id == ? ORDER BY file",
                  kOpenFileTasks, TaskState::Pending);
  const std::string id = triggerId.TriggerId.String();
  auto done = client_.WithConnection([&](Connection& conn) -> Status {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, id);
    for (;;) {
      auto more = stmt->Step();
      if (!more) return Fail(more.error());
      if (!*more) return Ok();
      // The text belongs to the current row and is replaced by the next Step, so `visit` has to
      // copy a path it wants to keep.
      visit(stmt->ColumnText(0));
    }
  });
  if (!done) logger_.Error(fmt::format("Unable to find file state records: {}", done.error()));
  return done;
}

Result<DatabaseVersion> FileTaskStateStore::ReadDatabaseVersion() {
  return client_.WithConnection([&](Connection& conn) -> Result<DatabaseVersion> {
    auto stmt = conn.Prepare("PRAGMA data_version");
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    // A database opened anew (its file was deleted) is another database, whose data_version starts again.
    return DatabaseVersion{client_.ConnectionEpochLocked(), static_cast<std::uint64_t>(stmt->ColumnInt64(0))};
  });
}

Result<std::vector<domain::FileTaskState>> FileTaskStateStore::GetAllInProgress() {
  static const std::string sql =
      fmt::format("SELECT {} FROM files_state WHERE {} AND task_state != '{}' ORDER BY task_created_at desc",
                  kColumns, kOpenFileTasks, TaskState::Pending);
  // There is nothing to bind: the condition and the state are part of the SQL text.
  return list(sql, {});
}

Result<std::vector<domain::FileTaskState>> FileTaskStateStore::GetFinishedRecordsOlderThan30Days() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM files_state WHERE task_state IN ({}) AND task_created_at < date('now','-30 days')", kColumns,
      Placeholders(domain::kFinalTaskStates.size()));
  return list(sql, domain::kFinalTaskStates);
}

Status FileTaskStateStore::Delete(std::string_view file) {
  auto done = client_.Write([&](Connection& conn) -> Status {
    auto stmt = conn.Prepare("DELETE FROM files_state WHERE file = ?");
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, file);
    return stmt->Run();
  });
  if (!done) logger_.Error(fmt::format("Unable to find file state record for file '{}': {}", file, done.error()));
  return done;
}

void FileTaskStateStore::DeleteOldRecords(const GuardsItsFile& guardsItsFile) {
  auto old = GetFinishedRecordsOlderThan30Days();
  if (!old) return;
  for (const auto& record : *old) {
    if (!guardsItsFile(record)) {
      IgnoreError(Delete(record.File), "Delete logs its failure; the next clean-up tries again");
      continue;
    }
    auto exists = fs::DirectoryOrFileExists(record.File);
    if (!exists) {
      logger_.Error(fmt::format("Could not check that file for file state record does not exist: {}", exists.error()));
      return;
    }
    if (*exists) continue;
    IgnoreError(Delete(record.File), "Delete logs its failure; the next clean-up tries again");
  }
}

}  // namespace nolvo::persistence
