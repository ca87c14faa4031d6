// The schema migration runner. Which migrations a database has is recorded in the table "gorp_migrations" (one
// row per applied id, with the time it was applied); databases of earlier releases carry that table, so its
// name, columns and the time text of "applied_at" are part of the agent.db format. Migrations only run forward;
// a database that knows an id this program does not (a newer release migrated it) is refused untouched.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "persistence/sqlite.h"
#include "util/error.h"

namespace nolvo::persistence {

struct Migration {
  std::string Id;
  std::string Up;  // one or more statements
};

// The forward migrations of agent.db: "1" events, "2" files_state, "3" the stream_ to task_ column renames.
std::vector<Migration> AgentMigrations();

// The end of the error text for a database that carries a migration id this program does not know.
inline constexpr std::string_view kUnknownMigration = "unknown migration in database";

// Creates the bookkeeping table when missing, then applies every migration without a row, each in its own
// transaction together with its bookkeeping row. Returns the number applied. Errors: "Unable to create migration
// plan because of <id>: unknown migration in database" (nothing applied), or "<cause> handling <id>" for a
// migration that failed (it is rolled back; earlier ones stay).
Result<int> ApplyMigrations(Connection& conn, std::span<const Migration> migrations);

}  // namespace nolvo::persistence
