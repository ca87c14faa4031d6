#include "persistence/events_store.h"

#include <algorithm>

#include "domain/event_shape.h"
#include "persistence/db_time.h"
#include "util/huge_pages.h"

namespace nolvo::persistence {

namespace {

// The exported names of an event, in column destination_files. The earlier agent joined them with "," and split
// the text at every ",", so a name that holds a comma came back as several. Names that its splitting keeps whole
// are still joined that way (it shows them as before); other lists are written as a quoted list, ["a, b.txt"],
// which it shows split at its commas, brackets and quotes included. The quoted list escapes only quotes,
// backslashes and control characters and keeps every other byte: names need not be UTF-8.
bool JoinsWhole(const std::vector<std::string>& files) {
  if (!files.empty() && files.front().starts_with('[')) return false;
  return std::ranges::none_of(files, [](const std::string& name) { return name.contains(','); });
}

void AppendQuoted(std::string& out, std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
}

std::string FilesColumn(const std::optional<std::vector<std::string>>& files) {
  std::string text;
  if (!files) return text;
  const bool joined = JoinsWhole(*files);
  if (!joined) text += '[';
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (i > 0) text += ',';
    if (joined) {
      text += (*files)[i];
    } else {
      AppendQuoted(text, (*files)[i]);
    }
  }
  if (!joined) text += ']';
  return text;
}

// The names of a quoted list as FilesColumn writes it; nullopt for any other text.
std::optional<std::vector<std::string>> ReadQuoted(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::string> files;
  std::size_t i = 0;
  // Steps over `c` when it comes next.
  auto take = [&](char c) {
    if (i == text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  if (!take('[')) return std::nullopt;
  do {
    if (!take('"')) return std::nullopt;
    std::string& name = files.emplace_back();
    for (;;) {
      if (i == text.size()) return std::nullopt;
      const char c = text[i++];
      if (c == '"') break;
      if (c != '\\') {
        name += c;
      } else if (take('"') || take('\\')) {
        name += text[i - 1];
      } else if (text.substr(i).starts_with("u00") && i + 5 <= text.size() && hex(text[i + 3]) >= 0 &&
                 hex(text[i + 4]) >= 0) {
        name += static_cast<char>(hex(text[i + 3]) * 16 + hex(text[i + 4]));
        i += 5;
      } else {
        return std::nullopt;
      }
    }
  } while (take(','));
  if (!take(']') || i != text.size()) return std::nullopt;
  return files;
}

// Every piece of a joined text, empty ones included: "" gives one empty name.
std::vector<std::string> SplitFiles(std::string_view joined) {
  std::vector<std::string> files;
  for (;;) {
    const auto comma = joined.find(',');
    // When no comma is left, `comma` is npos and substr takes the whole rest, so the last piece is
    // added before the return. "a,,b" gives "a", "" and "b".
    files.emplace_back(joined.substr(0, comma));
    if (comma == std::string_view::npos) return files;
    joined.remove_prefix(comma + 1);
  }
}

// A row of the earlier agent whose text happens to read as a quoted list (its first name began with [" and the
// last ended with "]) would be read as one; every other text of its rows splits as it did.
std::vector<std::string> FilesFromColumn(std::string_view text) {
  if (text.starts_with('[')) {
    if (auto quoted = ReadQuoted(text)) return std::move(*quoted);
  }
  return SplitFiles(text);
}

Result<Time> TimeColumn(const Statement& stmt, int column, std::string_view name) {
  auto t = ParseDbTime(stmt.ColumnText(column));
  // Adds the column's name to the parser's error, which by itself quotes just the text.
  if (!t) return Wrapf(t.error(), "reading column {}", name);
  return t;
}

// The columns of a row, in the order the insert writes them and the queries read them (created_at is read but
// not used).
constexpr std::array<std::string_view, kEventRowColumns> kEventColumns = {
    "created_at",   "event_id",    "event_type",        "event_time",  "project_id",
    "project_name", "trigger_id",  "trigger_name",      "exporter_id", "exporter_name",
    "folder",       "source_file", "destination_files", "task_id",     "error"};
enum FixedColumn { kCreatedAt, kEventId, kType, kTime, kProject };

constexpr int ColumnOf(std::string_view name) {
  for (std::size_t c = 0; c < kEventColumns.size(); ++c) {
    if (kEventColumns[c] == name) return static_cast<int>(c);
  }
  throw "a detail field names a column that table events does not have";
}

// The column of each field of a detail kind.
template <typename Info>
constexpr auto kFieldColumns = [] {
  std::array<int, domain::kEventFieldCount<Info>> at{};
  std::size_t i = 0;
  domain::ForEachEventField<Info>([&](const auto& field) { at[i++] = ColumnOf(field.column); });
  return at;
}();

std::string ColumnList() {
  std::string text;
  for (const auto column : kEventColumns) {
    if (!text.empty()) text += ", ";
    text += column;
  }
  return text;
}

template <typename T>
Status Take(Result<T> read, T& out) {
  if (!read) return Fail(read.error());
  out = std::move(*read);
  return Ok();
}

// A detail field read from its column of the current row.
Status ReadField(const Statement& stmt, int column, std::string& out) {
  out = stmt.ColumnText(column);
  return Ok();
}
Status ReadField(const Statement& stmt, int column, domain::EntityId& out) {
  return Take(domain::NewEntityIdFrom(stmt.ColumnText(column)), out);
}
Status ReadField(const Statement& stmt, int column, domain::TriggerId& out) {
  return Take(domain::NewTriggerIdFrom(stmt.ColumnText(kProject), stmt.ColumnText(column)), out);
}
Status ReadField(const Statement& stmt, int column, domain::ExporterId& out) {
  return Take(domain::NewExporterIdFrom(stmt.ColumnText(kProject), stmt.ColumnText(column)), out);
}
Status ReadField(const Statement& stmt, int column, std::optional<std::vector<std::string>>& out) {
  out = FilesFromColumn(stmt.ColumnText(column));
  return Ok();
}

// A detail field written into its column of the row.
void WriteField(EventRow& row, int column, const std::string& value) { row[column] = value; }
void WriteField(EventRow& row, int column, const domain::EntityId& id) { row[column] = id.String(); }
void WriteField(EventRow& row, int column, const domain::TriggerId& id) {
  row[kProject] = id.ProjectId.String();
  row[column] = id.TriggerId.String();
}
void WriteField(EventRow& row, int column, const domain::ExporterId& id) {
  row[kProject] = id.ProjectId.String();
  row[column] = id.ExporterId.String();
}
void WriteField(EventRow& row, int column, const std::optional<std::vector<std::string>>& files) {
  row[column] = FilesColumn(files);
}

// Builds the event straight from the current row into `event` (as default-constructed), reading only the columns
// its kind uses: the activity list reads every stored event, so no intermediate record, no copy of the event and
// no unused text or time is made on the way. The fields are read in order and the first that does not read ends
// the reading with its error.
Status ReadEvent(const Statement& stmt, domain::Event& event) {
  auto id = domain::NewEntityIdFrom(stmt.ColumnText(kEventId));
  if (!id) return Fail(id.error());
  event.ID = *id;
  event.EventType = stmt.ColumnText(kType);
  auto time = TimeColumn(stmt, kTime, "event_time");
  if (!time) return Fail(time.error());
  event.Time = *time;
  Status read = Ok();
  domain::ForEachEventKind([&]<typename Info>(std::type_identity<Info>) {
    if (event.EventType != domain::kEventShape<Info>.type) return;
    Info& info = event.Details.emplace<Info>();
    std::size_t i = 0;
    domain::ForEachEventField<Info>([&](const auto& field) {
      const int column = kFieldColumns<Info>[i++];
      if (read) read = ReadField(stmt, column, info.*field.member);
    });
  });
  return read;
}

}  // namespace

EventRow EventToRow(const domain::Event& event, const Time& createdAt) {
  EventRow row;
  row[kCreatedAt] = FormatDbTime(createdAt);
  row[kEventId] = event.ID.String();
  row[kType] = event.EventType;
  row[kTime] = FormatDbTime(event.Time);
  // A row carries only the columns of the kind its type names.
  std::visit(
      [&]<typename Info>(const Info& info) {
        if constexpr (!std::is_same_v<Info, std::monostate>) {
          if (event.EventType != domain::kEventShape<Info>.type) return;
          std::size_t i = 0;
          domain::ForEachEventField<Info>(
              [&](const auto& field) { WriteField(row, kFieldColumns<Info>[i++], info.*field.member); });
        }
      },
      event.Details);
  return row;
}

EventsStore::EventsStore(SqliteClient& client, logging::Logger logger, EventsStoreOptions options)
    : client_(client), logger_(std::move(logger)), options_(std::move(options)) {}

EventsStore::~EventsStore() = default;

Status EventsStore::AddOn(Connection& conn, const domain::Event& event) const {
  static const std::string sql = [] {
    std::string marks = "?";
    for (std::size_t c = 1; c < kEventColumns.size(); ++c) marks += ", ?";
    return fmt::format("INSERT INTO events ({}) VALUES ({})", ColumnList(), marks);
  }();
  const EventRow row = EventToRow(event, options_.clock.Now());
  auto stmt = conn.Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  for (std::size_t c = 0; c < row.size(); ++c) stmt->Bind(static_cast<int>(c + 1), row[c]);
  return stmt->Run();
}

Status EventsStore::Add(const domain::Event& event) {
  auto done = client_.Write([&](Connection& conn) { return AddOn(conn, event); });
  if (!done) logger_.Error(fmt::format("Unable to insert event record: {}", done.error()));
  return done;
}

Result<domain::Event> EventsStore::Get(const domain::EntityId& id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM events WHERE event_id = ? ORDER BY id LIMIT 1", ColumnList());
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
  static const std::string sql = fmt::format("SELECT {} FROM events ORDER BY event_time desc", ColumnList());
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
  // The count runs inside the callback for the first row, so it happens under the same hold of the
  // connection as the scan, and an empty table costs no count at all.
  bool sized = false;
  auto scanned = ScanEvents(client_, logger_, [&](Connection& conn, const Statement& stmt) -> Status {
    if (!sized) {
      // An event is large; sized once, the list never moves its events while it fills.
      sized = true;
      // A failed count is ignored on purpose: the reservation just saves moves, and without it the
      // vector grows in the usual way. The huge page advice follows the reservation because it
      // needs the final block, and comes before the first event is written there.
      if (auto count = conn.Prepare("SELECT count(*) FROM events"); count && count->Step().value_or(false)) {
        read.reserve(static_cast<std::size_t>(count->ColumnInt64(0)));
        AdviseHugePages(read.data(), read.capacity() * sizeof(domain::Event));
      }
    }
    // Built where it stays: an event is large, and a copy per row would cost as much as reading it.
    domain::Event& event = read.emplace_back();
    return ReadEvent(stmt, event);
  });
  // After a failure the list may end in a half-filled event; it is dropped here as a whole.
  if (!scanned) return Fail(scanned.error());
  return read;
}

Status EventsStore::VisitEvents(const std::function<Status(const domain::Event&)>& visit) {
  return ScanEvents(client_, logger_, [&](Connection&, const Statement& stmt) -> Status {
    // A new event for each row, since ReadEvent sets just the info of the row's own type. A reused
    // object would still carry the info of an earlier row.
    domain::Event event;
    if (auto ok = ReadEvent(stmt, event); !ok) return ok;
    return visit(event);
  });
}

// Returns its errors without logging them, unlike the reads above.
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
