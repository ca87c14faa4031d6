#include "persistence/events_store.h"

#include <deque>

#include "persistence/db_time.h"

namespace nolvo::persistence {

namespace {

namespace EventType = domain::EventType;

constexpr std::string_view kColumns =
    "id, created_at, event_id, event_type, event_time, project_id, project_name, trigger_id, trigger_name, "
    "exporter_id, exporter_name, folder, source_file, destination_files, task_id, error";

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

Result<models::Event> ReadRow(const Statement& stmt) {
  models::Event row;
  row.ID = stmt.ColumnInt64(0);
  auto created = TimeColumn(stmt, 1, "created_at");
  if (!created) return Fail(created.error());
  row.CreatedAt = *created;
  row.EventId = stmt.ColumnText(2);
  row.EventType = stmt.ColumnText(3);
  auto eventTime = TimeColumn(stmt, 4, "event_time");
  if (!eventTime) return Fail(eventTime.error());
  row.EventTime = *eventTime;
  row.ProjectId = stmt.ColumnText(5);
  row.ProjectName = stmt.ColumnText(6);
  row.TriggerId = stmt.ColumnText(7);
  row.TriggerName = stmt.ColumnText(8);
  row.ExporterId = stmt.ColumnText(9);
  row.ExporterName = stmt.ColumnText(10);
  row.Folder = stmt.ColumnText(11);
  row.SourceFile = stmt.ColumnText(12);
  row.DestinationFiles = stmt.ColumnText(13);
  row.TaskID = stmt.ColumnText(14);
  row.Error = stmt.ColumnText(15);
  return row;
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

EventsStore::EventsStore(std::shared_ptr<SqliteClient> client, logging::Logger logger, EventsStoreOptions options)
    : client_(std::move(client)), logger_(std::move(logger)), options_(std::move(options)) {}

EventsStore::~EventsStore() { cleanup_.Stop(); }

Status EventsStore::Add(const domain::Event& event) {
  const models::Event row = EventToRow(event, options_.clock());
  auto done = client_->WithConnection([&](Connection& conn) -> Status {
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
  });
  if (!done) logger_.Error(fmt::format("Unable to insert event record: {}", done.error()));
  return done;
}

Result<domain::Event> EventsStore::Get(const domain::EntityId& id) {
  static const std::string sql = fmt::format("SELECT {} FROM events WHERE event_id = ? ORDER BY id LIMIT 1", kColumns);
  auto row = client_->WithConnection([&](Connection& conn) -> Result<std::optional<models::Event>> {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, id.String());
    auto more = stmt->Step();
    if (!more) return Fail(more.error());
    if (!*more) return std::nullopt;
    auto read = ReadRow(*stmt);
    if (!read) return Fail(read.error());
    return std::move(*read);
  });
  if (!row) {
    logger_.Error(fmt::format("Unable to find models record: {}", row.error()));
    return Fail(row.error());
  }
  if (!*row) return Fail(ErrEventNotFound);
  return eventModelToDomainObject(std::move(**row));
}

Result<std::vector<domain::Event>> EventsStore::Events() {
  static const std::string sql = fmt::format("SELECT {} FROM events ORDER BY event_time desc", kColumns);
  auto rows = client_->WithConnection([&](Connection& conn) -> Result<std::deque<models::Event>> {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    // A deque grows in small blocks; the list handed out is then allocated once at its final size.
    std::deque<models::Event> read;
    for (;;) {
      auto more = stmt->Step();
      if (!more) return Fail(more.error());
      if (!*more) return read;
      auto row = ReadRow(*stmt);
      if (!row) return Fail(row.error());
      read.push_back(std::move(*row));
    }
  });
  if (!rows) {
    logger_.Error(fmt::format("Unable to find events records: {}", rows.error()));
    return Fail(rows.error());
  }
  std::vector<domain::Event> events;
  events.reserve(rows->size());
  for (auto& row : *rows) {
    auto event = eventModelToDomainObject(std::move(row));
    if (!event) return Fail(event.error());
    events.push_back(std::move(*event));
  }
  return events;
}

void EventsStore::cleanupPass() {
  // created_at is stored with the offset of the moment it was written, so its text orders times only to within
  // a day; the text bound lets the index pick the candidates and SQLite's date functions decide exactly.
  const std::string candidatesBefore = FormatDbTime(Time::Now().Add(-std::chrono::hours(24 * 58)));
  auto deleted = client_->WithConnection([&](Connection& conn) -> Result<std::int64_t> {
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

void EventsStore::StartBackgroundCleanupWorker() {
  cleanup_.Start(
      options_.cleanupInterval, [this] { cleanupPass(); }, logger_);
}

void EventsStore::StopBackgroundCleanupWorker() { cleanup_.Stop(); }

}  // namespace nolvo::persistence
