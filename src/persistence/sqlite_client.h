// The agent's database, agent.db: opened (or created) once at start, brought up to date by the forward
// migrations, and then shared by the file task state store and the events store for the life of the process.
//
// All database work of the agent goes through the one connection held here; WithConnection gives it to one
// caller at a time, so every statement or transaction runs alone. Writes go through Write, which commits the
// writes of callers that arrive together in one transaction. Any thread may call either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // How often, at most, the calls look whether the database file is still there.
  static constexpr std::chrono::milliseconds kFileCheckInterval{1000};

  SqliteClient(std::string databaseFilePath, logging::Logger logger);
  ~SqliteClient();
  SqliteClient(const SqliteClient&) = delete;
  SqliteClient& operator=(const SqliteClient&) = delete;

  // Creates the parent folder when the file is missing, opens the database and applies the migrations.
  // Returns the parent folder's creation error, UnreadableDatabaseMessage for a file that cannot be opened or
  // read as a database, or the compatibility error (kIncompatibleDatabaseMessage). Then creates the indexes.
  Status Connect();

  // Runs `work` with the connection to itself. `work` returns a Result or Status; before Connect succeeded it
  // is not called and the result is ErrDatabaseNotConnected.
  template <typename F>
  auto WithConnection(F&& work) -> std::invoke_result_t<F, Connection&> {
    std::lock_guard lock(mu_);
    checkFileLocked(false);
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

  // The database file can be deleted under a running agent (by hand, by a cleaning tool); SQLite then goes on
  // writing into the deleted file, or fails with "attempt to write a readonly database", and nothing is kept. The
  // calls above look at most once per kFileCheckInterval whether the open file still has a name (its link count);
  // when it has none, the agent says so once and opens a new database in its place, migrations applied, without a
  // restart. A failed reopening is said once and tried again at the next look. This runs the look now.
  void CheckDatabaseFile();
  // Counts the connections opened so far; changes when the database was opened anew. Read it inside
  // WithConnection, where it cannot change.
  std::uint64_t ConnectionEpochLocked() const { return epoch_; }

 private:
  struct QueuedWrite {
    const std::function<Status(Connection&)>* work;
    Status result = Ok();
    std::exception_ptr thrown;
    bool done = false;
  };

  Status applyMigrations(Connection& conn);
  // Opens, checks and migrates the database file, and watches it; with mu_ held when the client is connected.
  Result<std::unique_ptr<Connection>> openDatabase();
  // The look of CheckDatabaseFile, with mu_ held; `now` skips the wait between looks.
  void checkFileLocked(bool now);
  // Runs the writes in one transaction on the connection and sets their results.
  void commitTogether(std::span<QueuedWrite* const> writes);

  std::string databaseFilePath_;
  logging::Logger logger_;
  std::mutex mu_;
  std::unique_ptr<Connection> conn_;
  // A descriptor of the database file of conn_, only to ask for its link count. It is closed only after conn_
  // (closing a descriptor of a file drops the process's locks on it, SQLite's included).
  int watchFd_ = -1;
  std::uint64_t epoch_ = 0;
  // Set while the database has to be opened anew (its file was deleted and the reopening has not succeeded).
  bool reopening_ = false;
  bool reopenFailureSaid_ = false;
  std::chrono::steady_clock::time_point nextCheck_{};

  // Writes waiting for the next commit, and whether one caller is committing (it takes them all when it is
  // done with its own).
  std::mutex queueMu_;
  std::condition_variable committed_;
  std::vector<QueuedWrite*> queued_;
  bool committing_ = false;
};

}  // namespace nolvo::persistence
