/*
 * Runs the agent under a service manager and turns control verbs into calls on its service object.
 * NewOSService builds a program and a service that refer to each other, so the service must be
 * attached before Start or Stop asks it for a log. OSService then forwards verbs to the service,
 * whose Run calls back into the program.
 */
#include "commands/os_service.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "commands/service_log_core.h"
#include "commands/stop_deadline.h"

#include <iostream>

namespace nolvo::commands {

Status Control(Service& service, std::string_view verb) {
  if (verb == "install") return service.Install();
  if (verb == "uninstall") return service.Uninstall();
  if (verb == "start") return service.Start();
  if (verb == "stop") return service.Stop();
  return Fail("Unknown action {}", verb);
}

ServiceDefinition NewServiceDefinition(const Params& params, std::string executable) {
  ServiceDefinition def;
  def.Name = params.ServiceName;
  def.Description = std::string(kServiceDescription);
  def.Executable = std::move(executable);
  // Each element is one argument, so a directory with spaces stays whole; a web address makes the
  // four elements six.
  def.Arguments = {"service", "run", "--config-dir", params.ConfigDir};
  if (!params.WebAddress.empty()) def.Arguments.insert(def.Arguments.end(), {"--web-address", params.WebAddress});
  def.UserName = params.ServiceUser;
  def.UserService = params.ServiceType == "user";
  def.ConfigDir = params.ConfigDir;
  return def;
}

Result<std::string> RunningExecutablePath() {
  std::vector<char> buffer(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return Fail("readlink /proc/self/exe: {}", std::strerror(errno));
  // readlink adds no terminator and cuts a long path without an error, so a full buffer is
  // refused: 4095 bytes pass, 4096 fail.
  if (static_cast<std::size_t>(n) >= buffer.size()) return Fail("readlink /proc/self/exe: path too long");
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

Status ServiceAppProgram::Start(const Context& stopping) {
  auto serviceLog = service_->Logger();
  if (!serviceLog) return Fail(serviceLog.error());
  // Added before the application starts, so that entries logged during its start reach the service
  // log too.
  app_.AddCore(std::make_shared<ServiceLogCore>(*serviceLog));
  (void)(*serviceLog)->Info("Nolvo FSA service starting...");
  if (auto started = app_.Start(Context::WithCancel(stopping)); !started) return started;
  // When a stop came during a start that succeeded, web_ stays null, which Stop allows for.
  if (!params_.WebAddress.empty() && !stopping.Cancelled()) {
    // Standard output of a service is the system journal: the address goes there, the token stays in its file.
    auto web = web::WebMode::Start(app_, params_.WebAddress, std::cout, web::EmbeddedInterfaceFiles(),
                                   web::AddressLine::WithoutToken);
    if (!web) return Fail(web.error());
    web_ = std::move(*web);
  }
  return Ok();
}

Status ServiceAppProgram::Stop() {
  auto serviceLog = service_->Logger();
  if (!serviceLog) return Fail(serviceLog.error());
  (void)(*serviceLog)->Info("Service stopping");
  // Web mode works on app_, so it ends first.
  if (web_) web_->Stop();
  app_.Stop();
  return Ok();
}

StopDeadline ServiceAppProgram::Deadline() const {
  // Copies the logger and captures no this: the detached timer may fire after the program is gone.
  return {.within = kStopDeadline, .overrun = [logger = app_.Logger()] { EndWithoutWaiting(logger); }};
}

Status OSService::Install() { return Control(*service_, "install"); }

Status OSService::Uninstall() {
  (void)Control(*service_, "stop");
  return Control(*service_, "uninstall");
}

Status OSService::Start() { return Control(*service_, "start"); }
Status OSService::Stop() { return Control(*service_, "stop"); }
Status OSService::Run() { return service_->Run(); }

Result<std::unique_ptr<OSService>> NewOSService(app::HeadlessApp& app, const Params& params, ServiceManager& manager,
                                                const std::function<Result<std::string>()>& executablePath) {
  auto executable = executablePath();
  if (!executable) return std::unexpected(executable.error());
  auto program = std::make_unique<ServiceAppProgram>(app, params);
  auto service = manager.NewService(*program, NewServiceDefinition(params, *executable));
  if (!service) return std::unexpected(service.error());
  // The service is built from the program, so the program can learn of it only here; moving the
  // unique_ptrs below leaves both objects in place.
  program->AttachService(service->get());
  return std::make_unique<OSService>(std::move(program), std::move(*service));
}

}  // namespace nolvo::commands
