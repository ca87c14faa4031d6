// The agent's database, agent.db: opened (or created) once at start, brought up to date by the forward
// migrations, and then shared by the file task state store and the events store for the life of the process.
//
// All database work of the agent goes through the one connection held here; WithConnection gives it to one
// caller at a time, so every statement or transaction runs alone. Any thread may call it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "logging/logger.h"
#include "persistence/sqlite.h"
#include "util/error.h"

namespace nolvo::persistence {

inline const Error ErrDatabaseNotConnected = Error::Sentinel("database is not connected");

// Connect's refusal of a database that a newer release has migrated further.
inline constexpr std::string_view kIncompatibleDatabaseMessage =
    "This version of File System Agent is not compatible with your local File System Agent database. You may have "
    "run a newer version of the Agent which has upgraded the database. Please use the newer version, or contact "
    "support for assistance.";

// Connect's refusal of a file that SQLite cannot open or read as a database (not a database, a folder, no
// permission): the file is left as it is and the message names it and SQLite's reason.
std::string UnreadableDatabaseMessage(std::string_view path, const Error& reason);

class SqliteClient {
 public:
  SqliteClient(std::string databaseFilePath, logging::Logger logger);

  // Creates the parent folder when the file is missing, opens the database and applies the migrations.
  // Returns the parent folder's creation error, UnreadableDatabaseMessage for a file that cannot be opened or
  // read as a database, or the compatibility error (kIncompatibleDatabaseMessage). Then creates the indexes.
  Status Connect();

  // Runs `work` with the connection to itself. `work` returns a Result or Status; before Connect succeeded it
  // is not called and the result is ErrDatabaseNotConnected.
  template <typename F>
  auto WithConnection(F&& work) -> std::invoke_result_t<F, Connection&> {
    std::lock_guard lock(mu_);
    if (!conn_) return std::unexpected(ErrDatabaseNotConnected);
    return std::forward<F>(work)(*conn_);
  }

  const std::string& DatabaseFilePath() const { return databaseFilePath_; }

 private:
  Status applyMigrations(Connection& conn);

  std::string databaseFilePath_;
  logging::Logger logger_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace nolvo::persistence
