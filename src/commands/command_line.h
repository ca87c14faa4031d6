// The command-line surface: `app` (the default) and `service` with install, uninstall, start, stop and the
// hidden run; --config-dir and --headless before or after any command word; --help anywhere and a `help`
// command, both printing to standard error.
#pragma once

#include <string>
#include <vector>

#include "commands/app_command.h"
#include "commands/config_dir_option.h"
#include "commands/params.h"
#include "util/error.h"

namespace nolvo::commands {

inline constexpr std::string_view kApplicationName = "Nolvo File System Agent";
inline constexpr std::string_view kApplicationDescription = "Intelligent document processing in the cloud";

enum class Command { App, ServiceInstall, ServiceUninstall, ServiceStart, ServiceStop, ServiceRun, Help };

struct ParsedCommandLine {
  Command command = Command::App;
  Params params;
  std::string helpText;  // for Command::Help
};

// Parses the arguments (without the program path). `defaultConfigDir` is used unchanged when --config-dir is
// absent; a given value is normalised against `env`. Parse errors carry the parser's message.
Result<ParsedCommandLine> ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfigDir,
                                           const PathEnvironment& env);

// The process entry: parses, runs the selected command and returns the exit status (errors end the process
// through ExitOnErr). `runWindow` opens the desktop window; without it the app command hands over to the window
// program (see window_program.h) unless it runs headless.
int Main(int argc, char** argv, WindowRunner runWindow = nullptr);

}  // namespace nolvo::commands
