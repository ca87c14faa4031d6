// The agent's database, agent.db: opened (or created) once at start, brought up to date by the forward
// migrations, and then shared by the file task state store and the events store for the life of the process.
//
// All database work of the agent goes through the one connection held here; WithConnection gives it to one
// caller at a time, so every statement or transaction runs alone. Writes go through Write, which commits the
// writes of callers that arrive together in one transaction. Any thread may call either.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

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

  // Runs `work`, statements that change the database, so that its writes are committed together or not at
  // all; the result tells which, and comes back only once they are on disk. The database keeps SQLite's
  // rollback journal, where every commit costs several syncs to disk, so the writes of callers on other threads
  // that arrive while a commit is under way are committed together in the next transaction, each behind a
  // savepoint of its own: a `work` that fails is undone alone, and only a failed commit (or a failure after
  // which SQLite dropped the whole transaction) fails every write that shared it. `work` must not call into
  // the client. An exception escaping `work` is undone like a failure and rethrown to its caller.
  Status Write(const std::function<Status(Connection&)>& work);
  // The writes waiting for the commit under way to end.
  std::size_t WaitingWrites() {
    std::lock_guard lock(queueMu_);
    return queued_.size();
  }

  const std::string& DatabaseFilePath() const { return databaseFilePath_; }

 private:
  struct QueuedWrite {
    const std::function<Status(Connection&)>* work;
    Status result = Ok();
    std::exception_ptr thrown;
    bool done = false;
  };

  Status applyMigrations(Connection& conn);
  // Runs the writes in one transaction on the connection and sets their results.
  void commitTogether(std::span<QueuedWrite* const> writes);

  std::string databaseFilePath_;
  logging::Logger logger_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;

  // Writes waiting for the next commit, and whether one caller is committing (it takes them all when it is
  // done with its own).
  std::mutex queueMu_;
  std::condition_variable committed_;
  std::vector<QueuedWrite*> queued_;
  bool committing_ = false;
};

}  // namespace nolvo::persistence
