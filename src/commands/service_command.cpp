/*
 * Carries out one service verb from beginning to end. Execute calls init, which builds log, app
 * and service in that order because each needs the one before, and then hands the verb to the
 * OSService. An error in init returns before a progress line is written.
 */
#include "commands/service_command.h"

#include <fmt/format.h>

#include "config/app_directory.h"

namespace nolvo::commands {

Status withMessage(std::FILE* out, std::string_view message, const std::function<Status()>& operation) {
  fmt::print(out, "{}", message);
  if (!message.ends_with(' ')) fmt::print(out, " ");
  // Flushed before the operation so that "Installing service... " is visible while it runs; "[OK]"
  // then completes the same line.
  std::fflush(out);
  Status result = operation();
  fmt::print(out, "{}\n", result ? "[OK]" : "[FAILED]");
  std::fflush(out);
  return result;
}

ServiceCmd::~ServiceCmd() {
  // logger_ is empty when init failed before the log was opened.
  if (logger_) logger_->Sync();
}

Status ServiceCmd::init() {
  auto dir = config::NewAppDirectoryInDir(params_.ConfigDir);
  if (!dir) return Fail(dir.error());
  auto logger = logging::NewLogger("info", dir->ConfigFilePath("agent.log"));
  if (!logger) return Fail(logger.error());
  logger_ = *logger;
  headlessApp_ = std::make_unique<app::HeadlessApp>(*logger, *dir);
  auto service = NewOSService(*headlessApp_, params_, manager_);
  if (!service) return Fail(service.error());
  service_ = std::move(*service);
  return Ok();
}

Status ServiceCmd::Execute(ServiceVerb verb) {
  if (auto s = init(); !s) return s;
  switch (verb) {
    case ServiceVerb::Install:
      return withMessage(progressOut_, "Installing service...", [&] { return service_->Install(); });
    case ServiceVerb::Uninstall:
      return withMessage(progressOut_, "Uninstalling service...", [&] { return service_->Uninstall(); });
    case ServiceVerb::Start:
      return withMessage(progressOut_, "Starting service...", [&] { return service_->Start(); });
    case ServiceVerb::Stop:
      return withMessage(progressOut_, "Stopping service...", [&] { return service_->Stop(); });
    case ServiceVerb::Run:
      return service_->Run();
  }
  // Reached only by a value outside the enumeration.
  return Fail("unknown service sub-command");
}

}  // namespace nolvo::commands
