// The operating system's service manager as the service command sees it: a service object built from a
// definition and a program with start and stop callbacks, the control verbs, Run, and the service manager's
// own log. The systemd implementation lives in systemd_service.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/stop_during_start.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::commands {

struct ServiceDefinition {
  std::string Name;
  std::string Description;
  std::string Executable;
  std::vector<std::string> Arguments;
  std::string UserName;      // empty: the service manager's default
  bool UserService = false;  // a per-user service of the user's own service manager
  // The configuration directory, which the service writes: a sandbox that makes the system's folders read-only
  // keeps this one writable.
  std::string ConfigDir;
};

// What Run calls: Start once the service is running, Stop when it is asked to end. A stop asked for while Start
// still runs cancels `stopping`; Start then returns early and Stop follows as after any start.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Status Start(const Context& stopping) = 0;
  virtual Status Stop() = 0;
  // How long the stop (from the moment it is asked for, through the program's end) may take, and what ends the
  // process once it has taken longer; none by default. Holds nothing of the program, which may be gone by then.
  virtual StopDeadline Deadline() const { return {}; }
};

// The service manager's log, at its three levels.
class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual Status Info(std::string_view text) = 0;
  virtual Status Warning(std::string_view text) = 0;
  virtual Status Error(std::string_view text) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Status Install() = 0;
  virtual Status Uninstall() = 0;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
  // Calls the program's Start, waits until the service is asked to stop, then calls its Stop. The stop is watched
  // from the beginning, so one that comes during Start ends it (and Run returns success, as after any stop).
  virtual Status Run() = 0;
  virtual Result<std::shared_ptr<ServiceLogger>> Logger() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // `program` must outlive the service.
  virtual Result<std::unique_ptr<Service>> NewService(ServiceProgram& program, const ServiceDefinition& def) = 0;
};

// Runs the control verb "install", "uninstall", "start" or "stop" on the service.
Status Control(Service& service, std::string_view verb);

}  // namespace nolvo::commands
