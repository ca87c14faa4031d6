#include "commands/app_command.h"

#include <thread>

#include "commands/exit_on_err.h"
#include "commands/termination_signals.h"
#include "config/app_directory.h"
#include "util/context.h"
#include "logging/guard.h"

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
  // The log starts a thread; the signals it must never receive are blocked before that.
  if (params.IsHeadless) BlockTerminationSignals();

  auto dir = config::NewAppDirectoryInDir(params.ConfigDir);
  if (!dir) ExitOnErr(dir.error());
  auto logger = logging::NewLogger("debug", dir->ConfigFilePath("agent.log"));
  if (!logger) ExitOnErr(logger.error());
  SyncOnExit sync(*logger);

  headlessApp_ = std::make_unique<app::HeadlessApp>(*logger, *dir);
  if (params.IsHeadless) return runHeadless(*logger);
  return Fail(ErrWindowUnavailable);
}

Status AppCmd::runHeadless(const logging::Logger& logger) {
  const Context root = Context::WithCancel(Context::Background());
  // The signals are taken on a thread of their own from the beginning, so that one that comes while the start
  // still waits (for a service that does not answer, say) cancels the start instead of waiting behind it.
  std::thread signals([root] {
    WaitForTerminationSignal();
    root.Cancel();
  });
  Status started = headlessApp_->Start(root);
  if (!started && !root.Cancelled()) {
    // The process ends with this error; the signal thread holds nothing of ours.
    signals.detach();
    ExitOnErr(started.error(), &logger);
  }
  root.Wait();
  signals.join();
  headlessApp_->Stop();
  return Ok();
}

}  // namespace nolvo::commands
