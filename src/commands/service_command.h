// The `service` command: every sub-command first creates the configuration directory, opens the log at
// "info" and builds the HeadlessApp and the OSService; install, uninstall, start and stop then run their
// control verb behind a progress line, and the hidden `run` runs the service.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/headless_app.h"
#include "commands/os_service.h"
#include "commands/params.h"
#include "commands/service_manager.h"

namespace nolvo::commands {

// Writes `message` (and one space unless it ends with one) to `out`, runs `operation`, then writes "[OK]" or
// "[FAILED]" and a line feed; returns the operation's error.
Status withMessage(std::FILE* out, std::string_view message, const std::function<Status()>& operation);

enum class ServiceVerb { Install, Uninstall, Start, Stop, Run };

class ServiceCmd {
 public:
  ServiceCmd(Params params, ServiceManager& manager, std::FILE* progressOut = stderr)
      : params_(std::move(params)), manager_(manager), progressOut_(progressOut) {}
  ~ServiceCmd();

  // Directory, log, HeadlessApp and OSService; an error leaves the command before any control verb.
  Status init();
  Status Execute(ServiceVerb verb);

 private:
  Params params_;
  ServiceManager& manager_;
  std::FILE* progressOut_;
  std::optional<logging::Logger> logger_;
  std::unique_ptr<app::HeadlessApp> headlessApp_;
  std::unique_ptr<OSService> service_;
};

}  // namespace nolvo::commands
