/*
 * Builds two candidate paths from the running executable's folder and execs the first one that
 * access reports as executable, so control comes back to the caller only with an error.
 */
#include "commands/window_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "commands/os_service.h"

namespace nolvo::commands {

// Both given by the build, from the window program's target and the installation layout.
constexpr const char* kWindowProgramName = NOLVO_WINDOW_PROGRAM_NAME;
constexpr const char* kWindowDirFromBin = NOLVO_WINDOW_DIR_FROM_BIN;

Status ExecWindowProgram(char** argv) {
  auto self = RunningExecutablePath();
  if (!self) return Fail(self.error());
  const std::filesystem::path dir = std::filesystem::path(*self).parent_path();
  for (const std::filesystem::path& candidate :
       {dir / kWindowProgramName, (dir / kWindowDirFromBin / kWindowProgramName).lexically_normal()}) {
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    ::execv(candidate.c_str(), argv);
    // execv returns only on failure, with errno holding the reason; a candidate that cannot be
    // started ends the search, so the other is not tried.
    return Fail("cannot start the desktop window program {}: {}", candidate.string(), std::strerror(errno));
  }
  return Fail("the desktop window program {} is not installed beside {}; run with --headless", kWindowProgramName,
              *self);
}

}  // namespace nolvo::commands
