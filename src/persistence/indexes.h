// The indexes that serve the agent's own queries, and the tables that, like them, belong to no migration. They
// are created at every open, after the migrations and outside their bookkeeping ("CREATE INDEX IF NOT EXISTS", no row in "gorp_migrations"): an older release that
// opens the database checks only the migration ids, so extra indexes never make it refuse the file, and a
// database that lacks one (new, or last opened by an older release) gets it the next time this one opens it.
//
// Called by SqliteClient::Connect only, on the thread that connects.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "domain/task_state.h"
#include "persistence/sqlite.h"
#include "util/error.h"

namespace nolvo::persistence {

namespace index_detail {

constexpr std::string_view kNotState = "task_state <> '";
constexpr std::string_view kAnd = " AND ";

constexpr std::size_t OpenFileTasksLength() {
  std::size_t n = 0;
  for (std::string_view state : domain::kFinalTaskStates) n += (n == 0 ? 0 : kAnd.size()) + kNotState.size() + state.size() + 1;
  return n;
}

constexpr std::array<char, OpenFileTasksLength()> OpenFileTasks() {
  std::array<char, OpenFileTasksLength()> out{};
  std::size_t i = 0;
  const auto put = [&](std::string_view text) {
    for (char c : text) out[i++] = c;
  };
  for (std::string_view state : domain::kFinalTaskStates) {
    if (i != 0) put(kAnd);
    put(kNotState);
    put(state);
    put("'");
  }
  return out;
}

inline constexpr auto kOpenFileTasksText = OpenFileTasks();

}  // namespace index_detail

// The rows of files_state whose task is not finished: the condition of the partial index that holds only them,
// made of the final task states (which never hold a quote). A query uses that index only when its WHERE clause
// contains this text unchanged, so the stores build their queries from it; and a database keeps the index under
// the text it was created with, so the text must stay as it is ("task_state <> 'completed' AND ..." in the order
// of domain::kFinalTaskStates). Written without an IN list: SQLite evaluates "NOT IN (...)" through a temporary
// table that it builds (with a page cache of its own) every time, which for the index condition means for every
// row written and every query, several times over.
inline constexpr std::string_view kOpenFileTasks(index_detail::kOpenFileTasksText.data(),
                                                 index_detail::kOpenFileTasksText.size());

// The export journal's table, kept outside the migrations like the indexes (see AgentIndexes).
inline constexpr std::string_view kCreateExportsTable = R"(CREATE TABLE IF NOT EXISTS exports (
  task_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  exporter_id TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  start_answer TEXT,
  written_files TEXT,
  failure TEXT,
  local_fault TEXT,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL
))";

// Every index of agent.db as its CREATE INDEX IF NOT EXISTS statement, and the DROP INDEX IF EXISTS of those
// retired, after the CREATE TABLE IF NOT EXISTS of the tables kept outside the migrations. Add new indexes here.
std::span<const std::string_view> AgentIndexes();

// Creates the indexes that are missing; the first failure is returned with the statement that failed.
Status CreateIndexes(Connection& conn, std::span<const std::string_view> indexes = AgentIndexes());

}  // namespace nolvo::persistence
