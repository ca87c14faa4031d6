// The indexes that serve the agent's own queries. They are created at every open, after the migrations and
// outside their bookkeeping ("CREATE INDEX IF NOT EXISTS", no row in "gorp_migrations"): an older release that
// opens the database checks only the migration ids, so extra indexes never make it refuse the file, and a
// database that lacks one (new, or last opened by an older release) gets it the next time this one opens it.
//
// Called by SqliteClient::Connect only, on the thread that connects.
#pragma once

#include <span>
#include <string_view>

#include "persistence/sqlite.h"
#include "util/error.h"

namespace nolvo::persistence {

// The rows of files_state whose task is not finished: the condition of the partial index that holds only them.
// A query uses that index only when its WHERE clause contains this text unchanged, so the stores build their
// queries from it.
inline constexpr std::string_view kOpenFileTasks =
    "task_state NOT IN ('completed', 'failed', 'timed-out', 'cancelled')";

// Every index of agent.db as its CREATE INDEX IF NOT EXISTS statement, and the DROP INDEX IF EXISTS of those
// retired. Add new indexes here.
std::span<const std::string_view> AgentIndexes();

// Creates the indexes that are missing; the first failure is returned with the statement that failed.
Status CreateIndexes(Connection& conn, std::span<const std::string_view> indexes = AgentIndexes());

}  // namespace nolvo::persistence
