#include "persistence/sqlite_client.h"

#include <filesystem>

#include "fs/directory.h"
#include "persistence/indexes.h"
#include "persistence/migrations.h"

namespace nolvo::persistence {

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

  logger_.Info(fmt::format("Opening (or creating) sqlite database '{}'...", databaseFilePath_));
  auto opened = Connection::Open(databaseFilePath_);
  if (opened) {
    // The version query needs no schema, so a file that is not a database gets past this point and is
    // refused by the migrations instead.
    auto version = (*opened)->Prepare("select sqlite_version()");
    Status asked = version ? version->Run() : Status(std::unexpected(version.error()));
    if (!asked) opened = std::unexpected(asked.error());
  }
  if (!opened) {
    logger_.Error(fmt::format("Unable to open sqlite database. Underlying error: {}", opened.error()));
    throw UnrecoverableStartupError(opened.error());
  }
  logger_.Info("Opened sqlite database");

  std::lock_guard lock(mu_);
  if (auto migrated = applyMigrations(**opened); !migrated) return Fail("{}", kIncompatibleDatabaseMessage);
  if (auto indexed = CreateIndexes(**opened); !indexed) {
    logger_.Error(fmt::format("Unable to create the indexes of the db: {}", indexed.error()));
    return indexed;
  }
  conn_ = std::move(*opened);
  return Ok();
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
