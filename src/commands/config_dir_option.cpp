/*
 * Turns a --config-dir value into an absolute path, taking the home folder and the working
 * directory from a PathEnvironment so that each is asked for only when the value needs it.
 */
#include "commands/config_dir_option.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "config/app_directory.h"
#include "util/path.h"

namespace nolvo::commands {

PathEnvironment ProcessPathEnvironment() {
  return PathEnvironment{
      .homeDir = [] { return config::UserHomeDir(); },
      .workingDir = []() -> Result<std::string> {
        std::vector<char> buffer(4096);
        while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
          // ERANGE means only that the path did not fit, so the buffer doubles (4096, 8192, ...)
          // and getcwd runs again.
          if (errno != ERANGE) return Fail("getwd: {}", std::strerror(errno));
          buffer.resize(buffer.size() * 2);
        }
        return std::string(buffer.data());
      },
  };
}

Result<std::string> NormalizeConfigDir(std::string_view value, const PathEnvironment& env) {
  std::string expanded(value);
  if (value.starts_with("~")) {
    if (value.size() > 1 && value[1] != '/') return Fail("cannot expand user-specific home dir");
    auto home = env.homeDir();
    if (!home) return std::unexpected(home.error());
    // substr(1) keeps the slash: with home /home/u, "~/x" gives /home/u/x and "~" gives /home/u.
    expanded = *home + std::string(value.substr(1));
  }
  if (expanded.starts_with("/")) return CleanPath(expanded);
  auto cwd = env.workingDir();
  if (!cwd) return std::unexpected(cwd.error());
  return JoinPath(*cwd, expanded);
}

}  // namespace nolvo::commands
