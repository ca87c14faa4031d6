#include "persistence/sqlite_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fs/directory.h"
#include "persistence/indexes.h"
#include "persistence/migrations.h"

namespace nolvo::persistence {

namespace {

// Opening reads nothing; the schema version lives in the file's header, so asking for it is the first read of the
// file and refuses one that is not a database before anything is written to it. The statement ends here, before
// the caller may close the connection.
Status ReadHeader(Connection& conn) {
  auto version = conn.Prepare("PRAGMA schema_version");
  if (!version) return Fail(version.error());
  return version->Run();
}

}  // namespace

std::string UnreadableDatabaseMessage(std::string_view path, const Error& reason) {
  return fmt::format(
      "The File System Agent database '{}' cannot be opened as a database: {}. The file was left unchanged; move "
      "it away to start with an empty database, or restore it from a backup.",
      path, reason.Text());
}

SqliteClient::SqliteClient(std::string databaseFilePath, logging::Logger logger)
    : databaseFilePath_(std::move(databaseFilePath)), logger_(std::move(logger)) {}

Status SqliteClient::Connect() {
  // Only a missing file needs its folder; any other failure of the lookup shows up when the file is opened.
  if (auto exists = fs::DirectoryOrFileExists(databaseFilePath_); exists && !*exists) {
    const std::string parent = std::filesystem::path(databaseFilePath_).parent_path().string();
    if (!parent.empty()) {
      if (auto created = fs::CreateDir(parent, 0755); !created) {
        logger_.Error(fmt::format("Unable to create parent folder for db: {}", created.error()));
        return created;
      }
    }
  }

  std::lock_guard lock(mu_);
  auto opened = openDatabase();
  if (!opened) return Fail(opened.error());
  conn_ = std::move(*opened);
  return Ok();
}

Result<std::unique_ptr<Connection>> SqliteClient::openDatabase() {
  logger_.Info(fmt::format("Opening (or creating) sqlite database '{}'...", databaseFilePath_));
  auto opened = Connection::Open(databaseFilePath_);
  Status readable = opened ? ReadHeader(**opened) : Status(std::unexpected(opened.error()));
  if (!readable) {
    logger_.Error(fmt::format("Unable to open sqlite database. Underlying error: {}", readable.error()));
    return Fail("{}", UnreadableDatabaseMessage(databaseFilePath_, readable.error()));
  }
  logger_.Info("Opened sqlite database");

  if (auto migrated = applyMigrations(**opened); !migrated) {
    // Only ids this release does not know mean that a newer one was here; anything else is its own failure.
    if (migrated.error().Text().ends_with(kUnknownMigration)) return Fail("{}", kIncompatibleDatabaseMessage);
    return Fail("Unable to apply migrations to the database '{}': {}", databaseFilePath_, migrated.error());
  }
  if (auto indexed = CreateIndexes(**opened); !indexed) {
    logger_.Error(fmt::format("Unable to create the indexes of the db: {}", indexed.error()));
    return Fail(indexed.error());
  }
  // The file exists now (the header read above created it). Without the descriptor the file is not watched,
  // which loses nothing but the reopening.
  if (watchFd_ >= 0) ::close(watchFd_);
  watchFd_ = ::open(databaseFilePath_.c_str(), O_RDONLY | O_CLOEXEC);
  ++epoch_;
  nextCheck_ = std::chrono::steady_clock::now() + kFileCheckInterval;
  return opened;
}

SqliteClient::~SqliteClient() {
  std::lock_guard lock(mu_);
  conn_.reset();
  if (watchFd_ >= 0) ::close(watchFd_);
}

void SqliteClient::CheckDatabaseFile() {
  std::lock_guard lock(mu_);
  checkFileLocked(true);
}

void SqliteClient::checkFileLocked(bool now) {
  if (!reopening_) {
    if (!conn_ || watchFd_ < 0) return;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at < nextCheck_) return;
    nextCheck_ = at + kFileCheckInterval;
    struct stat st {};
    if (::fstat(watchFd_, &st) != 0 || st.st_nlink > 0) return;
    logger_.Error(fmt::format(
        "The database file '{}' was deleted while the agent was running. A new, empty database is created in its "
        "place; the file states and the activity log recorded until now are lost.",
        databaseFilePath_));
    // SQLite's locks go with its connection, so the old file is let go before its descriptor is closed.
    conn_.reset();
    ::close(watchFd_);
    watchFd_ = -1;
    reopening_ = true;
    reopenFailureSaid_ = false;
  } else {
    const auto at = std::chrono::steady_clock::now();
    if (!now && at < nextCheck_) return;
    nextCheck_ = at + kFileCheckInterval;
  }

  Status folder = Ok();
  const std::string parent = std::filesystem::path(databaseFilePath_).parent_path().string();
  if (!parent.empty()) folder = fs::CreateDir(parent, 0755);
  auto opened = folder ? openDatabase() : Result<std::unique_ptr<Connection>>(Fail(folder.error()));
  if (!opened) {
    if (!reopenFailureSaid_) {
      logger_.Error(
          fmt::format("Could not create a new database in place of the deleted one (tried again every "
                      "second): {}",
                      opened.error()));
      reopenFailureSaid_ = true;
    }
    nextCheck_ = std::chrono::steady_clock::now() + kFileCheckInterval;
    return;
  }
  conn_ = std::move(*opened);
  reopening_ = false;
  logger_.Info(fmt::format("A new database was created at '{}'", databaseFilePath_));
}

Status SqliteClient::Write(const std::function<Status(Connection&)>& work) {
  QueuedWrite mine{&work};
  std::unique_lock queue(queueMu_);
  queued_.push_back(&mine);
  while (!mine.done) {
    if (committing_) {
      committed_.wait(queue);
      continue;
    }
    // No commit is under way: this caller commits everything queued so far, its own write included.
    committing_ = true;
    std::vector<QueuedWrite*> writes;
    writes.swap(queued_);
    queue.unlock();
    commitTogether(writes);
    queue.lock();
    committing_ = false;
    for (QueuedWrite* write : writes) write->done = true;
    committed_.notify_all();
  }
  queue.unlock();
  if (mine.thrown) std::rethrow_exception(mine.thrown);
  return mine.result;
}

void SqliteClient::commitTogether(std::span<QueuedWrite* const> writes) {
  auto failAll = [&](const Error& err) {
    for (QueuedWrite* write : writes) {
      if (write->result) write->result = Fail(err);
    }
  };
  std::lock_guard lock(mu_);
  checkFileLocked(false);
  if (!conn_) return failAll(ErrDatabaseNotConnected);
  Connection& conn = *conn_;
  auto tx = Transaction::Begin(conn);
  if (!tx) return failAll(tx.error());

  // A write alone needs no savepoint: if it fails, the whole transaction is rolled back.
  const bool alone = writes.size() == 1;
  auto run = [&](std::string_view sql) -> Status {
    auto stmt = conn.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    return stmt->Run();
  };
  bool failed = false;
  for (QueuedWrite* write : writes) {
    if (!alone) {
      if (auto saved = run("SAVEPOINT write"); !saved) {
        write->result = Fail(saved.error());
        continue;
      }
    }
    try {
      write->result = (*write->work)(conn);
    } catch (...) {
      write->thrown = std::current_exception();
      write->result = Fail("the write was interrupted by an unexpected failure");
    }
    if (!conn.InTransaction()) {
      // SQLite rolled everything back: none of the writes before this one stands, and the ones after it would
      // each be committed alone, outside the transaction the others relied on.
      return failAll(write->result ? Error("the transaction was rolled back") : write->result.error());
    }
    if (write->result) {
      if (!alone) {
        if (auto released = run("RELEASE write"); !released) return failAll(released.error());
      }
      continue;
    }
    failed = true;
    if (!alone) {
      if (auto undone = run("ROLLBACK TO write"); !undone) return failAll(undone.error());
      if (auto released = run("RELEASE write"); !released) return failAll(released.error());
    }
  }
  if (alone && failed) return;  // rolled back with the transaction
  if (auto done = tx->Commit(); !done) failAll(done.error());
}

Status SqliteClient::applyMigrations(Connection& conn) {
  const auto migrations = AgentMigrations();
  auto applied = ApplyMigrations(conn, migrations);
  if (!applied) {
    logger_.Error(fmt::format("Unable to apply migrations to the db. Underlying error: {}", applied.error()));
    return Fail(applied.error());
  }
  if (*applied > 0) {
    logger_.Info(fmt::format("{} migrations were applied to the db.", *applied));
  } else {
    logger_.Info("No migrations were applied to the db. It is already up to date.");
  }
  return Ok();
}

}  // namespace nolvo::persistence
