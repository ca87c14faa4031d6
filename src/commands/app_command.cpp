#include "commands/app_command.h"

#include <iostream>
#include <memory>

#include "commands/exit_on_err.h"
#include "commands/stop_deadline.h"
#include "commands/stop_during_start.h"
#include "commands/termination_signals.h"
#include "config/app_directory.h"
#include "util/context.h"
#include "web/web_mode.h"

namespace nolvo::commands {

namespace {

class SyncOnExit {
 public:
  explicit SyncOnExit(const logging::Logger& logger) : logger_(logger) {}
  ~SyncOnExit() { logger_.Sync(); }
  SyncOnExit(const SyncOnExit&) = delete;
  SyncOnExit& operator=(const SyncOnExit&) = delete;

 private:
  const logging::Logger& logger_;
};

}  // namespace

Status AppCmd::run(const Params& params) {
  // The window shows the interface itself; a browser beside it would be a second door to the same agent.
  if (!params.IsHeadless && !params.WebAddress.empty()) {
    return Fail("--web-address serves the interface of an agent without a window: add --headless");
  }
  // The log starts a thread; the signals it must never receive are blocked before that.
  if (params.IsHeadless) BlockTerminationSignals();

  auto dir = config::NewAppDirectoryInDir(params.ConfigDir);
  if (!dir) ExitOnErr(dir.error());
  auto logger = logging::NewLogger("debug", dir->ConfigFilePath("agent.log"));
  if (!logger) ExitOnErr(logger.error());
  SyncOnExit sync(*logger);

  headlessApp_ = std::make_unique<app::HeadlessApp>(*logger, *dir);
  if (params.IsHeadless) return runHeadless(*logger, params.WebAddress);
  if (!runWindow_) return Fail(ErrWindowUnavailable);
  return runWindow_(*headlessApp_, params);
}

Status AppCmd::runHeadless(const logging::Logger& logger, const std::string& webAddress) {
  // The signals are taken from the beginning, so that one that comes while the start still waits cancels it.
  StopDuringStart stop([] { WaitForTerminationSignal(); },
                       {.within = kStopDeadline, .overrun = [logger] { EndWithoutWaiting(logger); }});
  Status started = headlessApp_->Start(stop.Starting());
  stop.StartEnded();
  // The process ends there; the signal thread is left behind.
  if (!started && !stop.StopRequested()) ExitOnErr(started.error(), &logger);
  std::unique_ptr<web::WebMode> web;
  if (started && !webAddress.empty() && !stop.StopRequested()) {
    auto opened = web::WebMode::Start(*headlessApp_, webAddress, std::cout);
    if (!opened) {
      headlessApp_->Stop();
      ExitOnErr(opened.error(), &logger);
    }
    web = std::move(*opened);
  }
  stop.WaitForStop();
  if (web) web->Stop();
  headlessApp_->Stop();
  // Its jobs are waited for here, while the stop's deadline runs.
  web.reset();
  headlessApp_.reset();
  return Ok();
}

}  // namespace nolvo::commands
