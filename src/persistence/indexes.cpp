#include "persistence/indexes.h"

#include <array>
#include <string>

#include <fmt/format.h>

namespace nolvo::persistence {

std::span<const std::string_view> AgentIndexes() {
  // Each trigger asks for its pending files (every discovery pass compares their paths with the folder) and the
  // status monitor for the tasks in progress. Only unfinished records are indexed, so both reads stay small
  // while finished records pile up; the path is in the index, so the pending paths come from it alone, in order.
  static const std::string kOpenFiles = fmt::format(
      "CREATE INDEX IF NOT EXISTS files_state_unfinished ON files_state (task_state, trigger_id, file) WHERE {}",
      kOpenFileTasks);
  static const std::array<std::string_view, 6> kIndexes = {
      // The export journal (persistence/export_journal.h) is a table beside the migrated ones, made here for the
      // same reason as the indexes: a release that does not know it still opens the database, and one that does
      // gets it at its next open. It must come before anything that would index it.
      kCreateExportsTable,
      // The hourly cleanup removes events by their age.
      "CREATE INDEX IF NOT EXISTS events_created_at ON events (created_at)",
      // The activity list reads events newest first.
      "CREATE INDEX IF NOT EXISTS events_event_time ON events (event_time)",
      kOpenFiles,
      // Replaced by the index above: the first had no path, the second the same columns under a condition that
      // SQLite evaluates through a temporary table. Left in place, they would only slow every write down.
      "DROP INDEX IF EXISTS files_state_open_tasks",
      "DROP INDEX IF EXISTS files_state_open_files",
  };
  return kIndexes;
}

Status CreateIndexes(Connection& conn, std::span<const std::string_view> indexes) {
  for (std::string_view statement : indexes) {
    if (auto created = conn.ExecScript(statement); !created) {
      return Fail("{} ({})", created.error().Text(), statement);
    }
  }
  return Ok();
}

}  // namespace nolvo::persistence
