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
// queries from it. Written without an IN list: SQLite evaluates "NOT IN (...)" through a temporary table that it
// builds (with a page cache of its own) every time, which for the index condition means for every row written
// and every query, several times over.
inline constexpr std::string_view kOpenFileTasks =
    "task_state <> 'completed' AND task_state <> 'failed' AND task_state <> 'timed-out' AND task_state <> 'cancelled'";

// Every index of agent.db as its CREATE INDEX IF NOT EXISTS statement, and the DROP INDEX IF EXISTS of those
// retired. Add new indexes here.
std::span<const std::string_view> AgentIndexes();

// Creates the indexes that are missing; the first failure is returned with the statement that failed.
Status CreateIndexes(Connection& conn, std::span<const std::string_view> indexes = AgentIndexes());

}  // namespace nolvo::persistence
