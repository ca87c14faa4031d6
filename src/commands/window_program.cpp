#include "commands/window_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "commands/os_service.h"

namespace nolvo::commands {

std::vector<std::string> WindowProgramCandidates(const std::string& runningProgram) {
  const std::filesystem::path dir = std::filesystem::path(runningProgram).parent_path();
  return {(dir / kWindowProgramName).string(),
          (dir.parent_path() / "libexec" / "nolvo-fsa" / kWindowProgramName).string()};
}

Status ExecWindowProgram(char** argv) {
  auto self = RunningExecutablePath();
  if (!self) return Fail(self.error());
  for (const std::string& candidate : WindowProgramCandidates(*self)) {
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    ::execv(candidate.c_str(), argv);
    return Fail("cannot start the desktop window program {}: {}", candidate, std::strerror(errno));
  }
  return Fail("the desktop window program {} is not installed beside {}; run with --headless", kWindowProgramName,
              *self);
}

}  // namespace nolvo::commands
