/*
 * Works out the agent's folder under the user's home and creates it; NewAppDirectoryInDir returns
 * an AppDirectory only once its folder exists.
 */
#include "config/app_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/directory.h"
#include "util/path.h"

namespace nolvo::config {

Result<std::string> UserHomeDir() {
  // An empty HOME counts as unset and falls through to the account lookup.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
  std::vector<char> buffer(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns its error number instead of setting errno; a user without an entry gives rc
  // 0 with `found` null, which the next test handles.
  if (rc != 0) return Fail("user: lookup userid {}: {}", ::getuid(), std::strerror(rc));
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
    return Fail("user: no home directory for userid {}", ::getuid());
  // pw_dir points into `buffer`, so the path is copied before the buffer goes.
  return std::string(found->pw_dir);
}

Result<std::string> DefaultAppDir() {
  auto home = UserHomeDir();
  if (!home) return Wrapf(home.error(), "could not determine home folder");
  return JoinPath(JoinPath(*home, ".nolvo"), "file-system-agent");
}

Status AppDirectory::CreateIfNotExists() const {
  if (auto s = fs::CreateDir(dir_, 0755); !s)
    return Fail("Could not create application folder '{}'. Details: {}", dir_, s.error().Text());
  return Ok();
}

std::string AppDirectory::ConfigFilePath(std::string_view name) const { return JoinPath(dir_, name); }

Result<AppDirectory> NewAppDirectoryInDir(std::string dir) {
  AppDirectory appDir(std::move(dir));
  if (auto s = appDir.CreateIfNotExists(); !s) return std::unexpected(s.error());
  return appDir;
}

}  // namespace nolvo::config
