#include "persistence/indexes.h"

#include <array>
#include <string>

#include <fmt/format.h>

namespace nolvo::persistence {

std::span<const std::string_view> AgentIndexes() {
  // Every second each trigger asks for its pending files and the status monitor for the tasks in progress. Only
  // unfinished records are indexed, so both reads stay small while finished records pile up.
  static const std::string kOpenTasks =
      fmt::format("CREATE INDEX IF NOT EXISTS files_state_open_tasks ON files_state (task_state, trigger_id) WHERE {}",
                  kOpenFileTasks);
  static const std::array<std::string_view, 3> kIndexes = {
      // The hourly cleanup removes events by their age.
      "CREATE INDEX IF NOT EXISTS events_created_at ON events (created_at)",
      // The activity list reads events newest first.
      "CREATE INDEX IF NOT EXISTS events_event_time ON events (event_time)",
      kOpenTasks,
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
