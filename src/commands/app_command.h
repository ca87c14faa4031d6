// The `app` command, the default one: creates the configuration directory, opens the log, builds the
// HeadlessApp and runs it headless until SIGINT or SIGTERM, or hands it to the desktop window.
#pragma once

#include <memory>

#include "app/headless_app.h"
#include "commands/params.h"
#include "util/error.h"

namespace nolvo::commands {

inline const Error ErrWindowUnavailable =
    Error::Sentinel("the desktop window is not available in this build; run with --headless");

class AppCmd {
 public:
  // Errors of the directory, the log and the headless start end the process through ExitOnErr.
  Status run(const Params& params);

 private:
  Status runHeadless(const logging::Logger& logger, const std::string& webAddress);

  std::unique_ptr<app::HeadlessApp> headlessApp_;
};

}  // namespace nolvo::commands
