// Runs an external program from an argument vector (never through a shell) and collects what it printed.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace nolvo::commands {

struct CommandResult {
  int exitCode = 0;    // -1 when the program ended by a signal
  std::string output;  // standard output and standard error together
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // An error only when the program could not be started; a non-zero exit is a result.
  virtual Result<CommandResult> Run(const std::vector<std::string>& argv) = 0;
};

// Spawns the program found on PATH with default signal handling and an empty signal mask, whatever the
// calling thread has blocked.
class SpawnCommandRunner : public CommandRunner {
 public:
  Result<CommandResult> Run(const std::vector<std::string>& argv) override;
};

}  // namespace nolvo::commands
