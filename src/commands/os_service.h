// The agent as an operating-system service: the service definition, the program whose start and stop
// callbacks run the HeadlessApp under the service manager, and the service object of the service manager.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/headless_app.h"
#include "web/web_mode.h"
#include "commands/params.h"
#include "commands/service_manager.h"

namespace nolvo::commands {

inline constexpr std::string_view kServiceDescription =
    "Monitors folders to send files to the Nolvo service, and receives export results.";

// Name, description, program path with "service run --config-dir <dir>", user and the per-user option.
ServiceDefinition NewServiceDefinition(const Params& params, std::string executable);

// The absolute path of the running program file.
Result<std::string> RunningExecutablePath();

// The object whose callbacks the service manager calls: Start adds the service log destination and starts
// the HeadlessApp; Stop stops it.
class ServiceAppProgram : public ServiceProgram {
 public:
  ServiceAppProgram(app::HeadlessApp& app, Params params) : app_(app), params_(std::move(params)) {}
  void AttachService(Service* service) { service_ = service; }

  Status Start(const Context& stopping) override;
  Status Stop() override;
  // kStopDeadline, then the process ends with the application's log flushed.
  StopDeadline Deadline() const override;

 private:
  app::HeadlessApp& app_;
  Params params_;
  Service* service_ = nullptr;
  std::unique_ptr<web::WebMode> web_;
};

class OSService {
 public:
  OSService(std::unique_ptr<ServiceAppProgram> program, std::unique_ptr<Service> service)
      : program_(std::move(program)), service_(std::move(service)) {}

  Status Install();
  // Stops the service first (a failure to stop is disregarded), then removes its definition.
  Status Uninstall();
  Status Start();
  Status Stop();
  Status Run();

 private:
  std::unique_ptr<ServiceAppProgram> program_;
  std::unique_ptr<Service> service_;
};

Result<std::unique_ptr<OSService>> NewOSService(
    app::HeadlessApp& app, const Params& params, ServiceManager& manager,
    const std::function<Result<std::string>()>& executablePath = RunningExecutablePath);

}  // namespace nolvo::commands
