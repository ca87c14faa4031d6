#include "commands/app_command.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "commands/exit_on_err.h"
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
  // The signals are taken on a thread of their own from the beginning, so that one that comes while the start
  // still waits (for a service that does not answer, say) cancels the start instead of waiting behind it. The
  // context the start is given lives on as the application's own; a stop after the start leaves it to Stop,
  // which stops the trigger agents before it cancels the rest.
  const Context starting = Context::WithCancel(Context::Background());
  const Context stopRequested = Context::WithCancel(Context::Background());
  auto startEnded = std::make_shared<std::atomic<bool>>(false);
  std::thread signals([starting, stopRequested, startEnded] {
    WaitForTerminationSignal();
    stopRequested.Cancel();
    if (!startEnded->load()) starting.Cancel();
  });
  // The process ends with an error below; the signal thread holds nothing of ours.
  auto exitOnStartError = [&](const Error& err) {
    signals.detach();
    ExitOnErr(err, &logger);
  };
  Status started = headlessApp_->Start(starting);
  startEnded->store(true);
  if (!started && !stopRequested.Cancelled()) exitOnStartError(started.error());
  std::unique_ptr<web::WebMode> web;
  if (started && !webAddress.empty() && !stopRequested.Cancelled()) {
    auto opened = web::WebMode::Start(*headlessApp_, webAddress, std::cout);
    if (!opened) {
      headlessApp_->Stop();
      exitOnStartError(opened.error());
    }
    web = std::move(*opened);
  }
  stopRequested.Wait();
  signals.join();
  if (web) web->Stop();
  headlessApp_->Stop();
  return Ok();
}

}  // namespace nolvo::commands
