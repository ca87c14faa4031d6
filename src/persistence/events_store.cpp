#include "persistence/events_store.h"

#include "persistence/db_time.h"
#include "util/huge_pages.h"

namespace nolvo::persistence {

namespace {

namespace EventType = domain::EventType;

std::string JoinFiles(const std::optional<std::vector<std::string>>& files) {
  std::string joined;
  if (!files) return joined;
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (i > 0) joined += ',';
    joined += (*files)[i];
  }
  return joined;
}

// Every piece, empty ones included: "" gives one empty name.
std::vector<std::string> SplitFiles(std::string_view joined) {
  std::vector<std::string> files;
  for (;;) {
    const auto comma = joined.find(',');
    files.emplace_back(joined.substr(0, comma));
    if (comma == std::string_view::npos) return files;
    joined.remove_prefix(comma + 1);
  }
}

Result<Time> TimeColumn(const Statement& stmt, int column, std::string_view name) {
  auto t = ParseDbTime(stmt.ColumnText(column));
  if (!t) return Wrapf(t.error(), "reading column {}", name);
  return t;
}

// The columns an event is built from, in the order ReadEvent reads them.
constexpr std::string_view kEventColumns =
    "event_id, event_type, event_time, project_id, project_name, trigger_id, trigger_name, exporter_id, "
    "exporter_name, folder, source_file, destination_files, task_id, error";

// Builds the event straight from the current row into `event` (as default-constructed), reading only the columns
// its kind uses: the activity list reads every stored event, so no intermediate record, no copy of the event and
// no unused text or time is made on the way.
Status ReadEvent(const Statement& stmt, domain::Event& event) {
  enum Column {
    kEventId,
    kType,
    kTime,
    kProject,
    kProjectName,
    kTrigger,
    kTriggerName,
    kExporter,
    kExporterName,
    kFolder,
    kSourceFile,
    kDestinationFiles,
    kTask,
    kError
  };
  auto id = domain::NewEntityIdFrom(stmt.ColumnText(kEventId));
  if (!id) return Fail(id.error());
  event.ID = *id;
  event.EventType = stmt.ColumnText(kType);
  auto time = TimeColumn(stmt, kTime, "event_time");
  if (!time) return Fail(time.error());
  event.Time = *time;
  auto text = [&](int column) { return std::string(stmt.ColumnText(column)); };
  auto taskId = [&]() { return domain::NewEntityIdFrom(stmt.ColumnText(kTask)); };

  if (event.EventType == EventType::TriggerSuccess) {
    auto triggerId = domain::NewTriggerIdFrom(stmt.ColumnText(kProject), stmt.ColumnText(kTrigger));
    if (!triggerId) return Fail(triggerId.error());
    auto task = taskId();
    if (!task) return Fail(task.error());
    event.TriggerSuccessInfo = {*triggerId,    text(kProjectName), text(kTriggerName),
                                text(kFolder), text(kSourceFile),  *task};
  } else if (event.EventType == EventType::TriggerError) {
    auto triggerId = domain::NewTriggerIdFrom(stmt.ColumnText(kProject), stmt.ColumnText(kTrigger));
    if (!triggerId) return Fail(triggerId.error());
    event.TriggerErrorInfo = {*triggerId,    text(kProjectName), text(kTriggerName),
                              text(kFolder), text(kSourceFile),  text(kError)};
  } else if (event.EventType == EventType::ExporterSuccess) {
    auto exporterId = domain::NewExporterIdFrom(stmt.ColumnText(kProject), stmt.ColumnText(kExporter));
    if (!exporterId) return Fail(exporterId.error());
    auto task = taskId();
    if (!task) return Fail(task.error());
    event.ExporterSuccessInfo = {*exporterId, text(kProjectName), text(kExporterName),
                                 *task,       text(kFolder),      SplitFiles(stmt.ColumnText(kDestinationFiles))};
  } else if (event.EventType == EventType::ExporterError) {
    auto exporterId = domain::NewExporterIdFrom(stmt.ColumnText(kProject), stmt.ColumnText(kExporter));
    if (!exporterId) return Fail(exporterId.error());
    auto task = taskId();
    if (!task) return Fail(task.error());
    event.ExporterErrorInfo = {*exporterId, text(kProjectName), text(kExporterName),
                               *task,       text(kFolder),      SplitFiles(stmt.ColumnText(kDestinationFiles)),
                               text(kError)};
  }
  return Ok();
}

}  // namespace

models::Event EventToRow(const domain::Event& event, const Time& createdAt) {
  models::Event row;
  row.CreatedAt = createdAt;
  row.EventId = event.ID.String();
  row.EventType = event.EventType;
  row.EventTime = event.Time;
  if (event.EventType == EventType::TriggerSuccess) {
    const auto& info = event.TriggerSuccessInfo;
    row.ProjectId = info.TriggerId.ProjectId.String();
    row.ProjectName = info.ProjectName;
    row.TriggerId = info.TriggerId.TriggerId.String();
    row.TriggerName = info.TriggerName;
    row.Folder = info.Folder;
    row.SourceFile = info.File;
    row.TaskID = info.TaskId.String();
  } else if (event.EventType == EventType::TriggerError) {
    const auto& info = event.TriggerErrorInfo;
    row.ProjectId = info.TriggerId.ProjectId.String();
    row.ProjectName = info.ProjectName;
    row.TriggerId = info.TriggerId.TriggerId.String();
    row.TriggerName = info.TriggerName;
    row.Folder = info.Folder;
    row.SourceFile = info.File;
    row.Error = info.Error;
  } else if (event.EventType == EventType::ExporterSuccess) {
    const auto& info = event.ExporterSuccessInfo;
    row.ProjectId = info.ExporterId.ProjectId.String();
    row.ProjectName = info.ProjectName;
    row.ExporterId = info.ExporterId.ExporterId.String();
    row.ExporterName = info.ExporterName;
    row.Folder = info.Folder;
    row.DestinationFiles = JoinFiles(info.Files);
    row.TaskID = info.TaskId.String();
  } else if (event.EventType == EventType::ExporterError) {
    const auto& info = event.ExporterErrorInfo;
    row.ProjectId = info.ExporterId.ProjectId.String();
    row.ProjectName = info.ProjectName;
    row.ExporterId = info.ExporterId.ExporterId.String();
    row.ExporterName = info.ExporterName;
    row.Folder = info.Folder;
    row.DestinationFiles = JoinFiles(info.Files);
    row.TaskID = info.TaskId.String();
    row.Error = info.Error;
  }
  return row;
}

Result<domain::Event> eventModelToDomainObject(models::Event row) {
  domain::Event event;
  auto id = domain::NewEntityIdFrom(row.EventId);
  if (!id) return Fail(id.error());
  event.ID = *id;
  event.EventType = std::move(row.EventType);
  event.Time = row.EventTime;

  if (event.EventType == EventType::TriggerSuccess) {
    auto triggerId = domain::NewTriggerIdFrom(row.ProjectId, row.TriggerId);
    if (!triggerId) return Fail(triggerId.error());
    auto taskId = domain::NewEntityIdFrom(row.TaskID);
    if (!taskId) return Fail(taskId.error());
    event.TriggerSuccessInfo = {*triggerId,
                                std::move(row.ProjectName),
                                std::move(row.TriggerName),
                                std::move(row.Folder),
                                std::move(row.SourceFile),
                                *taskId};
  } else if (event.EventType == EventType::TriggerError) {
    auto triggerId = domain::NewTriggerIdFrom(row.ProjectId, row.TriggerId);
    if (!triggerId) return Fail(triggerId.error());
    event.TriggerErrorInfo = {*triggerId,
                              std::move(row.ProjectName),
                              std::move(row.TriggerName),
                              std::move(row.Folder),
                              std::move(row.SourceFile),
                              std::move(row.Error)};
  } else if (event.EventType == EventType::ExporterSuccess) {
    auto exporterId = domain::NewExporterIdFrom(row.ProjectId, row.ExporterId);
    if (!exporterId) return Fail(exporterId.error());
    auto taskId = domain::NewEntityIdFrom(row.TaskID);
    if (!taskId) return Fail(taskId.error());
    event.ExporterSuccessInfo = {*exporterId, std::move(row.ProjectName), std::move(row.ExporterName),
                                 *taskId,     std::move(row.Folder),      SplitFiles(row.DestinationFiles)};
  } else if (event.EventType == EventType::ExporterError) {
    auto exporterId = domain::NewExporterIdFrom(row.ProjectId, row.ExporterId);
    if (!exporterId) return Fail(exporterId.error());
    auto taskId = domain::NewEntityIdFrom(row.TaskID);
    if (!taskId) return Fail(taskId.error());
    event.ExporterErrorInfo = {
        *exporterId,           std::move(row.ProjectName),       std::move(row.ExporterName), *taskId,
        std::move(row.Folder), SplitFiles(row.DestinationFiles), std::move(row.Error)};
  }
  return event;
}

EventsStore::EventsStore(SqliteClient& client, logging::Logger logger, EventsStoreOptions options)
    : client_(client), logger_(std::move(logger)), options_(std::move(options)) {}

EventsStore::~EventsStore() = default;

Status EventsStore::AddOn(Connection& conn, const domain::Event& event) const {
  const models::Event row = EventToRow(event, options_.clock.Now());
  auto stmt = conn.Prepare(
      "INSERT INTO events (created_at, event_id, event_type, event_time, project_id, project_name, trigger_id, "
      "trigger_name, exporter_id, exporter_name, folder, source_file, destination_files, task_id, error) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) return Fail(stmt.error());
  stmt->Bind(1, FormatDbTime(row.CreatedAt))
      .Bind(2, row.EventId)
      .Bind(3, row.EventType)
      .Bind(4, FormatDbTime(row.EventTime))
      .Bind(5, row.ProjectId)
      .Bind(6, row.ProjectName)
      .Bind(7, row.TriggerId)
      .Bind(8, row.TriggerName)
      .Bind(9, row.ExporterId)
      .Bind(10, row.ExporterName)
      .Bind(11, row.Folder)
      .Bind(12, row.SourceFile)
      .Bind(13, row.DestinationFiles)
      .Bind(14, row.TaskID)
      .Bind(15, row.Error);
  return stmt->Run();
}

Status EventsStore::Add(const domain::Event& event) {
  auto done = client_.Write([&](Connection& conn) { return AddOn(conn, event); });
  if (!done) logger_.Error(fmt::format("Unable to insert event record: {}", done.error()));
  return done;
}

Result<domain::Event> EventsStore::Get(const domain::EntityId& id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM events WHERE event_id = ? ORDER BY id LIMIT 1", kEventColumns);
  // A row that reads but does not make an event is returned as the error without being logged as a failure of
  // the database.
  std::optional<Error> unreadable;
  auto event = client_.WithConnection([&](Connection& conn) -> Result<std::optional<domain::Event>> {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, id.String());
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) return std::nullopt;
    domain::Event read;
    if (auto ok = ReadEvent(*stmt, read); !ok) {
      unreadable = ok.error();
      return std::nullopt;
    }
    return read;
  });
  if (!event) {
    logger_.Error(fmt::format("Unable to find models record: {}", event.error()));
    return Fail(event.error());
  }
  if (unreadable) return Fail(*unreadable);
  if (!*event) return Fail(ErrEventNotFound);
  return std::move(**event);
}

namespace {

// Runs the list query and hands each row, in order, to `row` (a Status of the row's Statement), under the
// connection. A failure of the database is logged as the list's failure; the first error of `row` ends the scan
// and is returned as it is, unlogged.
template <typename Row>
Status ScanEvents(SqliteClient& client, const logging::Logger& logger, Row&& row) {
  static const std::string sql = fmt::format("SELECT {} FROM events ORDER BY event_time desc", kEventColumns);
  std::optional<Error> stopped;
  auto scanned = client.WithConnection([&](Connection& conn) -> Status {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    for (;;) {
      auto more = stmt->Step();
      if (!more) return Fail(more.error());
      if (!*more) return Ok();
      if (auto ok = row(conn, *stmt); !ok) {
        stopped = ok.error();
        return Ok();
      }
    }
  });
  if (!scanned) {
    logger.Error(fmt::format("Unable to find events records: {}", scanned.error()));
    return scanned;
  }
  if (stopped) return Fail(*stopped);
  return Ok();
}

}  // namespace

Result<std::vector<domain::Event>> EventsStore::Events() {
  std::vector<domain::Event> read;
  bool sized = false;
  auto scanned = ScanEvents(client_, logger_, [&](Connection& conn, const Statement& stmt) -> Status {
    if (!sized) {
      // An event is large; sized once, the list never moves its events while it fills.
      sized = true;
      if (auto count = conn.Prepare("SELECT count(*) FROM events"); count && count->Step().value_or(false)) {
        read.reserve(static_cast<std::size_t>(count->ColumnInt64(0)));
        AdviseHugePages(read.data(), read.capacity() * sizeof(domain::Event));
      }
    }
    // Built where it stays: an event is large, and a copy per row would cost as much as reading it.
    domain::Event& event = read.emplace_back();
    return ReadEvent(stmt, event);
  });
  if (!scanned) return Fail(scanned.error());
  return read;
}

Status EventsStore::VisitEvents(const std::function<Status(const domain::Event&)>& visit) {
  return ScanEvents(client_, logger_, [&](Connection&, const Statement& stmt) -> Status {
    domain::Event event;
    if (auto ok = ReadEvent(stmt, event); !ok) return ok;
    return visit(event);
  });
}

Result<std::size_t> EventsStore::Count() {
  return client_.WithConnection([&](Connection& conn) -> Result<std::size_t> {
    auto stmt = conn.Prepare("SELECT count(*) FROM events");
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    return *row ? static_cast<std::size_t>(stmt->ColumnInt64(0)) : 0;
  });
}

void EventsStore::DeleteOldEvents() {
  // created_at is stored with the offset of the moment it was written, so its text orders times only to within
  // a day; the text bound lets the index pick the candidates and SQLite's date functions decide exactly.
  const std::string candidatesBefore = FormatDbTime(Time::Now().Add(-std::chrono::hours(24 * 58)));
  auto deleted = client_.WithConnection([&](Connection& conn) -> Result<std::int64_t> {
    auto stmt = conn.Prepare(
        "DELETE FROM events WHERE created_at < ? AND datetime(created_at, 'localtime') < "
        "datetime(datetime('now', 'localtime'), '-60 days')");
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, candidatesBefore);
    if (auto ran = stmt->Run(); !ran) return Fail(ran.error());
    return conn.Changes();
  });
  if (!deleted) {
    logger_.Error(fmt::format("Could not delete events records: {}", deleted.error()));
    return;
  }
  if (*deleted > 0) logger_.Info(fmt::format("Deleted {} events records older than 60 days", *deleted));
}

}  // namespace nolvo::persistence
