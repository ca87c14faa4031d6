// The `app` command, the default one: creates the configuration directory, opens the log, builds the
// HeadlessApp and runs it headless until SIGINT or SIGTERM, or hands it to the desktop window.
#pragma once

#include <functional>
#include <memory>

#include "app/headless_app.h"
#include "commands/params.h"
#include "util/error.h"

namespace nolvo::commands {

inline const Error ErrWindowUnavailable =
    Error::Sentinel("the desktop window is not available in this build; run with --headless");

// Opens the desktop window over the HeadlessApp and returns when it has closed. The window lives in its own
// library, which the program hands in, so that the core does not depend on GTK.
using WindowRunner = std::function<Status(app::HeadlessApp& headlessApp, const Params& params)>;

class AppCmd {
 public:
  explicit AppCmd(WindowRunner runWindow = nullptr) : runWindow_(std::move(runWindow)) {}
  // Errors of the directory, the log and the headless start end the process through ExitOnErr.
  Status run(const Params& params);

 private:
  Status runHeadless(const logging::Logger& logger, const std::string& webAddress);

  WindowRunner runWindow_;
  std::unique_ptr<app::HeadlessApp> headlessApp_;
};

}  // namespace nolvo::commands
