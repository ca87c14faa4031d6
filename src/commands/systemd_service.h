// The service manager interface for systemd: a unit file per service (system units in /etc/systemd/system,
// per-user units in ~/.config/systemd/user driven with `systemctl --user`), systemctl run from an argument
// vector, and the journal as the service manager's log. Names are validated before they reach a path, a unit
// file or an argument.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_runner.h"
#include "commands/service_manager.h"

namespace nolvo::commands {

// Letters, digits, '-', '_', '.' and '@' only, not beginning with '-' or '.', at most 200 characters.
Status ValidateServiceName(std::string_view name);
// A login name: letters, digits, '_', '.', '-' (not first), optionally ending in '$'; or a numeric user id.
Status ValidateUserName(std::string_view name);

// The unit file text for the definition; fails for text that cannot stand in a unit file.
Result<std::string> RenderSystemdUnit(const ServiceDefinition& def);

class SystemdServiceManager : public ServiceManager {
 public:
  struct Options {
    std::shared_ptr<CommandRunner> runner = std::make_shared<SpawnCommandRunner>();
    std::string systemUnitDir = "/etc/systemd/system";
    // Folder of per-user units; by default ~/.config/systemd/user.
    std::function<Result<std::string>()> userUnitDir;
    // Returns when the service is asked to stop; by default the next SIGINT or SIGTERM (blocked beforehand).
    std::function<void()> waitForStop;
    // The service manager's log for a service name; by default the journal.
    std::function<std::shared_ptr<ServiceLogger>(const std::string& name)> logger;
  };

  SystemdServiceManager();
  explicit SystemdServiceManager(Options options);

  Result<std::unique_ptr<Service>> NewService(ServiceProgram& program, const ServiceDefinition& def) override;

 private:
  Options opts_;
};

}  // namespace nolvo::commands
