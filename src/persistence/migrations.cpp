/*
 * Brings a database up to the current schema: the scripts are listed in code, the ids already
 * applied are read from a bookkeeping table, and the difference is sorted and run. A script and
 * the row that records it share one transaction, so that table is the only state deciding what
 * still has to run. The unknown-id check comes before the first script, so a refused database gets
 * no schema change beyond the bookkeeping table.
 */
#include "persistence/migrations.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "persistence/db_time.h"

namespace nolvo::persistence {

// An id that databases have recorded must stay in this list, or ApplyMigrations refuses them.
// Script 3 renames columns that 1 and 2 create, so it depends on running after both.
std::vector<Migration> AgentMigrations() {
  return {
      {"1", R"(CREATE TABLE events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at DATETIME NOT NULL,
  event_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  event_time DATETIME NOT NULL,
  project_id TEXT NOT NULL,
  project_name TEXT NOT NULL,
  trigger_id TEXT,
  trigger_name TEXT,
  exporter_id TEXT,
  exporter_name TEXT,
  folder TEXT,
  source_file TEXT,
  destination_files TEXT,
  stream_id TEXT,
  error TEXT
);
)"},
      {"2", R"(CREATE TABLE files_state (
  file TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  trigger_id TEXT,
  stream_id TEXT,
  stream_created_at DATETIME NOT NULL,
  stream_state TEXT,
  stream_client_action TEXT,
  stream_state_update_time DATETIME NOT NULL
);
)"},
      {"3", R"(ALTER TABLE files_state RENAME COLUMN stream_id TO task_id;
ALTER TABLE files_state RENAME COLUMN stream_created_at TO task_created_at;
ALTER TABLE files_state RENAME COLUMN stream_state TO task_state;
ALTER TABLE files_state RENAME COLUMN stream_client_action TO task_client_action;
ALTER TABLE files_state RENAME COLUMN stream_state_update_time TO task_state_update_time;
ALTER TABLE events RENAME COLUMN stream_id TO task_id;
)"},
  };
}

namespace {

// The exact statement the bookkeeping table was always created with, so that its stored schema matches.
constexpr std::string_view kCreateBookkeeping =
    R"(create table if not exists "gorp_migrations" ("id" varchar(255) not null primary key, "applied_at" datetime) ;)";

// Ids are ordered by the number they begin with; ids without one come after, in text order.
std::optional<long long> LeadingNumber(const std::string& id) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
  // A number too large for long long also ends here, so such an id sorts with the non-numeric
  // ones.
  if (ec != std::errc() || end == id.data()) return std::nullopt;
  return value;
}

// Numeric comparison puts "2" before "10", which text order would reverse. Equal numbers fall back
// to text, so "01" precedes "1" and the sort stays deterministic.
bool RunsBefore(const Migration& a, const Migration& b) {
  const auto na = LeadingNumber(a.Id), nb = LeadingNumber(b.Id);
  if (na && nb && *na != *nb) return *na < *nb;
  if (na.has_value() != nb.has_value()) return na.has_value();
  return a.Id < b.Id;
}

// A script is run in one call after one trailing line break, one trailing blank and one trailing semicolon are
// taken off (each only when present), as the migrations were always run.
std::string_view TrimScript(std::string_view script) {
  // The order matters: ");\n" becomes ")", because the semicolon is reached only once the line
  // break is gone.
  if (script.ends_with('\n')) script.remove_suffix(1);
  if (script.ends_with(' ')) script.remove_suffix(1);
  if (script.ends_with(';')) script.remove_suffix(1);
  return script;
}

Result<std::set<std::string>> AppliedIds(Connection& conn) {
  auto select = conn.Prepare(R"(SELECT "id" FROM "gorp_migrations")");
  if (!select) return Fail(select.error());
  std::set<std::string> ids;
  for (;;) {
    auto row = select->Step();
    if (!row) return Fail(row.error());
    if (!*row) return ids;
    ids.emplace(select->ColumnText(0));
  }
}

// Were the script committed without its row, the next open would run it again, and CREATE TABLE
// events would fail on the existing table.
Status ApplyOne(Connection& conn, const Migration& m) {
  auto tx = Transaction::Begin(conn);
  if (!tx) return Fail(tx.error());
  if (auto ran = conn.ExecScript(TrimScript(m.Up)); !ran) return ran;
  auto record = conn.Prepare(R"(INSERT INTO "gorp_migrations" ("id","applied_at") VALUES (?,?))");
  if (!record) return Fail(record.error());
  record->Bind(1, m.Id).Bind(2, FormatDbTime(Time::Now()));
  if (auto ran = record->Run(); !ran) return ran;
  return tx->Commit();
}

}  // namespace

Result<int> ApplyMigrations(Connection& conn, std::span<const Migration> migrations) {
  if (auto created = conn.ExecScript(kCreateBookkeeping); !created) return Fail(created.error());
  auto applied = AppliedIds(conn);
  if (!applied) return Fail(applied.error());

  std::set<std::string> known;
  for (const auto& m : migrations) known.insert(m.Id);
  for (const auto& id : *applied) {
    if (!known.contains(id))
      return Fail("Unable to create migration plan because of {}: {}", id, kUnknownMigration);
  }

  std::vector<Migration> plan;
  for (const auto& m : migrations) {
    // Ids must be unique in the list: a repeated one would be planned twice, and its second insert
    // would violate the primary key.
    if (!applied->contains(m.Id)) plan.push_back(m);
  }
  std::sort(plan.begin(), plan.end(), RunsBefore);

  int count = 0;
  for (const auto& m : plan) {
    // Migrations committed earlier in this loop stay applied after a failure, so the next call
    // resumes at the one that failed.
    if (auto done = ApplyOne(conn, m); !done) return Fail("{} handling {}", done.error().Text(), m.Id);
    ++count;
  }
  return count;
}

}  // namespace nolvo::persistence
