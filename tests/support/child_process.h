// The agent program run as a child process with its own working directory and HOME, so that its configuration
// folder is the test's own; tests send it signals and read what it printed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/program_process.h"

namespace nolvo::testing {

class ChildProcess : public ProgramProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
               const std::filesystem::path& home, const std::filesystem::path& outputDir,
               const std::vector<std::string>& envChanges = {}, const std::string& program = NOLVO_FSA_BINARY)
      : ProgramProcess({.program = program,
                        .args = args,
                        .outputDir = outputDir,
                        .cwd = cwd,
                        .envChanges = WithHome(home, envChanges)}) {}

 private:
  static std::vector<std::string> WithHome(const std::filesystem::path& home, std::vector<std::string> changes) {
    changes.insert(changes.begin(), "HOME=" + home.string());
    return changes;
  }
};

}  // namespace nolvo::testing
