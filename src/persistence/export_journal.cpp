/*
 * Maps export records to rows of table exports and back, and lets the state stored in the row
 * decide whether a change may be written. Begin creates the row and Step moves it on; an update
 * never creates one, so Step needs an earlier Begin for the task. Both put their condition into
 * the SQL itself and learn from the connection's change count whether it held. Find and Unfinished
 * rebuild whole records through ReadRecords, while UnfinishedExporters reads just the two id
 * columns.
 */
#include "persistence/export_journal.h"

#include <fmt/format.h>

#include "domain/json_text.h"
#include "persistence/db_time.h"
#include "persistence/events_store.h"

namespace nolvo::persistence {

namespace {

// The order is shared: ReadRecord reads these by index from 0 and Begin binds them from 1, so
// written_files is column 6 when read and parameter 7 when inserted. A column added in the middle
// shifts both.
constexpr std::string_view kColumns =
    "task_id, project_id, exporter_id, state, attempts, start_answer, written_files, failure, local_fault, "
    "created_at, updated_at";

// "state IN ('starting', ...)" of the states with something due; the states never hold a quote.
const std::string& UnfinishedCondition() {
  // Built once, on first use, then shared by the queries that select unfinished records and,
  // negated, by the removal, so a record cannot count as unfinished in one and removable in the
  // other.
  static const std::string condition = [] {
    std::string in;
    for (std::string_view state : domain::kUnfinishedExportStates) {
      in += fmt::format("{}'{}'", in.empty() ? "" : ", ", state);
    }
    return fmt::format("state IN ({})", in);
  }();
  return condition;
}

// An absent spec becomes empty text, which ReadRecord takes as no spec; empty text is not valid
// JSON, so the two cases cannot be confused.
std::string SpecText(const std::optional<domain::TaskExportSpec>& spec) {
  if (!spec) return "";
  domain::Json j;
  to_json(j, *spec);
  return domain::JsonText(j);
}

std::string WrittenText(const std::vector<std::string>& written) {
  return domain::JsonText(domain::Json(written));
}

// Expects a row selected with kColumns. The first column that does not read ends the record, and
// the error names the task or the column. The task id is quoted from the raw text until it has
// parsed.
Result<domain::ExportRecord> ReadRecord(const Statement& stmt) {
  domain::ExportRecord record;
  auto task = domain::NewEntityIdFrom(stmt.ColumnText(0));
  if (!task) return Wrapf(task.error(), "reading the export of task '{}'", stmt.ColumnText(0));
  record.TaskId = *task;
  auto exporter = domain::NewExporterIdFrom(stmt.ColumnText(1), stmt.ColumnText(2));
  if (!exporter) return Wrapf(exporter.error(), "reading the exporter of task '{}'", stmt.ColumnText(0));
  record.Exporter = *exporter;
  record.State = stmt.ColumnText(3);
  record.Attempts = static_cast<int>(stmt.ColumnInt64(4));
  if (const std::string_view spec = stmt.ColumnText(5); !spec.empty()) {
    auto parsed = domain::ParseJson<domain::TaskExportSpec>(spec);
    if (!parsed) return Wrapf(parsed.error(), "reading the start answer of task '{}'", record.TaskId.String());
    record.Spec = std::move(*parsed);
  }
  if (const std::string_view written = stmt.ColumnText(6); !written.empty()) {
    // Parsing throws on malformed JSON, and so does the conversion when an element is not a
    // string; CatchJsonErrors turns either into an error that can be returned like the others.
    if (auto s = domain::CatchJsonErrors(
            [&] { record.Written = domain::Json::parse(written).get<std::vector<std::string>>(); });
        !s) {
      return Wrapf(s.error(), "reading the written files of task '{}'", record.TaskId.String());
    }
  }
  record.Failure = stmt.ColumnText(7);
  record.LocalFault = stmt.ColumnText(8);
  auto created = ParseDbTime(stmt.ColumnText(9));
  if (!created) return Wrapf(created.error(), "reading column created_at");
  record.CreatedAt = *created;
  auto updated = ParseDbTime(stmt.ColumnText(10));
  if (!updated) return Wrapf(updated.error(), "reading column updated_at");
  record.UpdatedAt = *updated;
  return record;
}

// One unreadable row fails the whole list: the records read before it are discarded, so a caller
// never takes a partial list for a complete one.
Result<std::vector<domain::ExportRecord>> ReadRecords(Statement& stmt) {
  std::vector<domain::ExportRecord> out;
  for (;;) {
    auto row = stmt.Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    auto record = ReadRecord(stmt);
    if (!record) return Fail(record.error());
    out.push_back(std::move(*record));
  }
}

}  // namespace

ExportJournal::ExportJournal(SqliteClient& client, EventsStore& events, Clock clock)
    : client_(client), events_(events), clock_(std::move(clock)) {}

Result<bool> ExportJournal::Begin(const domain::ExportRecord& record) {
  bool inserted = false;
  // One reading serves both created_at and updated_at, so they are equal in a new row; the times
  // inside the passed record are not used.
  const std::string now = FormatDbTime(clock_.Now());
  auto done = client_.Write([&](Connection& conn) -> Status {
    // Check and write are one statement. With no row for the task it inserts, with a dropped row
    // it overwrites everything including created_at, and either way one row changes. With a row in
    // another state the WHERE rejects the update: no row changes, no error is raised, and Begin
    // returns false.
    auto stmt = conn.Prepare(fmt::format(
        "INSERT INTO exports ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (task_id) DO UPDATE SET "
        "project_id = excluded.project_id, exporter_id = excluded.exporter_id, state = excluded.state, "
        "attempts = excluded.attempts, start_answer = excluded.start_answer, written_files = excluded.written_files, "
        "failure = excluded.failure, local_fault = excluded.local_fault, created_at = excluded.created_at, "
        "updated_at = excluded.updated_at WHERE exports.state = ?",
        kColumns));
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, record.TaskId.String())
        .Bind(2, record.Exporter.ProjectId.String())
        .Bind(3, record.Exporter.ExporterId.String())
        .Bind(4, record.State)
        .Bind(5, std::int64_t{record.Attempts})
        .Bind(6, SpecText(record.Spec))
        .Bind(7, WrittenText(record.Written))
        .Bind(8, record.Failure)
        .Bind(9, record.LocalFault)
        .Bind(10, now)
        .Bind(11, now)
        .Bind(12, domain::ExportState::Dropped);
    if (auto ran = stmt->Run(); !ran) return ran;
    inserted = conn.Changes() > 0;
    return Ok();
  });
  if (!done) return Fail(done.error());
  return inserted;
}

Result<bool> ExportJournal::Step(const domain::ExportRecord& record, std::string_view from,
                                 const std::optional<domain::Event>& event) {
  bool stepped = false;
  const std::string now = FormatDbTime(clock_.Now());
  // The start answer is written once, by the step that received it; the later steps leave it as it is.
  const bool answered = from == domain::ExportState::Starting && record.State != domain::ExportState::Starting;
  auto done = client_.Write([&](Connection& conn) -> Status {
    // The two texts differ only in start_answer, which moves the parameters after it: task_id and
    // the expected state are 8 and 9 with it, 7 and 8 without. A retry that goes from Starting to
    // Starting with attempts raised to 2 takes the shorter text.
    auto stmt = conn.Prepare(answered ? "UPDATE exports SET state = ?, attempts = ?, written_files = ?, failure = ?, "
                                        "local_fault = ?, updated_at = ?, start_answer = ? WHERE task_id = ? AND state = ?"
                                      : "UPDATE exports SET state = ?, attempts = ?, written_files = ?, failure = ?, "
                                        "local_fault = ?, updated_at = ? WHERE task_id = ? AND state = ?");
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, record.State)
        .Bind(2, std::int64_t{record.Attempts})
        .Bind(3, WrittenText(record.Written))
        .Bind(4, record.Failure)
        .Bind(5, record.LocalFault)
        .Bind(6, now);
    if (answered) {
      stmt->Bind(7, SpecText(record.Spec)).Bind(8, record.TaskId.String()).Bind(9, from);
    } else {
      stmt->Bind(7, record.TaskId.String()).Bind(8, from);
    }
    if (auto ran = stmt->Run(); !ran) return ran;
    // SQLite counts a matched row even when its values stay the same, so a step that keeps the
    // state still counts as 1. Zero means that the task has no row or that its state is not
    // `from`.
    stepped = conn.Changes() > 0;
    if (!stepped || !event) return Ok();
    // AddOn writes on the connection this write already holds, whereas Add would start a write of
    // its own. Its failure fails the whole step, and the caller then gets the error even though
    // `stepped` is already true.
    return events_.AddOn(conn, *event);
  });
  if (!done) return Fail(done.error());
  return stepped;
}

Result<std::optional<domain::ExportRecord>> ExportJournal::Find(const domain::EntityId& taskId) {
  return client_.WithConnection([&](Connection& conn) -> Result<std::optional<domain::ExportRecord>> {
    auto stmt = conn.Prepare(fmt::format("SELECT {} FROM exports WHERE task_id = ?", kColumns));
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, taskId.String());
    auto records = ReadRecords(*stmt);
    if (!records) return Fail(records.error());
    if (records->empty()) return std::optional<domain::ExportRecord>{};
    // task_id is the conflict target of Begin's insert and therefore unique, so the first record
    // is the only one.
    return std::optional<domain::ExportRecord>{std::move(records->front())};
  });
}

Result<std::vector<domain::ExportRecord>> ExportJournal::Unfinished(const domain::ExporterId& exporter) {
  return client_.WithConnection([&](Connection& conn) -> Result<std::vector<domain::ExportRecord>> {
    // Records with the same created_at text follow in rowid order, which keeps the result stable.
    auto stmt = conn.Prepare(
        fmt::format("SELECT {} FROM exports WHERE project_id = ? AND exporter_id = ? AND {} ORDER BY created_at, rowid",
                    kColumns, UnfinishedCondition()));
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, exporter.ProjectId.String()).Bind(2, exporter.ExporterId.String());
    return ReadRecords(*stmt);
  });
}

Result<std::vector<domain::ExporterId>> ExportJournal::UnfinishedExporters() {
  return client_.WithConnection([&](Connection& conn) -> Result<std::vector<domain::ExporterId>> {
    auto stmt = conn.Prepare(fmt::format(
        "SELECT DISTINCT project_id, exporter_id FROM exports WHERE {} ORDER BY project_id, exporter_id",
        UnfinishedCondition()));
    if (!stmt) return Fail(stmt.error());
    std::vector<domain::ExporterId> out;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return Fail(row.error());
      if (!*row) return out;
      auto id = domain::NewExporterIdFrom(stmt->ColumnText(0), stmt->ColumnText(1));
      if (!id) return Wrapf(id.error(), "reading the exporter '{}' of an export", stmt->ColumnText(1));
      out.push_back(*id);
    }
  });
}

Result<int> ExportJournal::RemoveFinishedBefore(const Time& before) {
  int removed = 0;
  auto done = client_.Write([&](Connection& conn) -> Status {
    // The parentheses keep NOT on the state test alone. The comparison is strict and on text, so a
    // row whose updated_at equals the bound stays.
    auto stmt = conn.Prepare(fmt::format("DELETE FROM exports WHERE NOT ({}) AND updated_at < ?", UnfinishedCondition()));
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, FormatDbTime(before));
    if (auto ran = stmt->Run(); !ran) return ran;
    removed = static_cast<int>(conn.Changes());
    return Ok();
  });
  if (!done) return Fail(done.error());
  return removed;
}

}  // namespace nolvo::persistence
