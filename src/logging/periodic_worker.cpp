#include "logging/periodic_worker.h"

#include "logging/periodic.h"

namespace nolvo {

void PeriodicWorker::Start(std::chrono::nanoseconds pause, std::function<void()> pass, logging::Logger logger) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  stop_ = Context::WithCancel(Context::Background());
  thread_ = std::jthread([stop = stop_, pause, pass = std::move(pass), logger = std::move(logger)] {
    RunEvery(stop, pause, logger, pass);
  });
}

void PeriodicWorker::Stop() {
  std::jthread finishing;
  {
    std::lock_guard lock(mu_);
    stop_.Cancel();
    finishing = std::move(thread_);
  }
  // Joined outside the lock so that a pass calling Running() cannot deadlock with us.
  if (finishing.joinable()) finishing.join();
}

bool PeriodicWorker::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

}  // namespace nolvo
