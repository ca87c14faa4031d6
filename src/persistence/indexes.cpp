#include "persistence/indexes.h"

#include <array>

namespace nolvo::persistence {

std::span<const std::string_view> AgentIndexes() {
  static constexpr std::array<std::string_view, 2> kIndexes = {
      // The hourly cleanup removes events by their age.
      "CREATE INDEX IF NOT EXISTS events_created_at ON events (created_at)",
      // The activity list reads events newest first.
      "CREATE INDEX IF NOT EXISTS events_event_time ON events (event_time)",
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
