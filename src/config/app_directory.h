// The per-user configuration directory that holds all local state of the agent (sign-in contexts, folder
// bindings, the database, the window placement and the log). Made once per process by the command line and
// handed to the application core; it never changes afterwards.
#pragma once

#include <string>

#include "util/error.h"

namespace nolvo::config {

// The user's home folder: HOME when set, otherwise the account database.
Result<std::string> UserHomeDir();

// <home>/.nolvo/file-system-agent, or "could not determine home folder: <cause>".
Result<std::string> DefaultAppDir();

class AppDirectory {
 public:
  AppDirectory() = default;
  explicit AppDirectory(std::string dir) : dir_(std::move(dir)) {}

  // Creates the directory and its parents (0755); an existing one is success. On failure: "Could not create
  // application folder '<dir>'. Details: <reason>".
  Status CreateIfNotExists() const;

  const std::string& GetPath() const { return dir_; }
  std::string ConfigFilePath(std::string_view name) const;

 private:
  std::string dir_;
};

// An AppDirectory for `dir`, created when missing.
Result<AppDirectory> NewAppDirectoryInDir(std::string dir);

}  // namespace nolvo::config
