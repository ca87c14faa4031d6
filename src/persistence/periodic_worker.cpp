/*
 * Runs one pass function over and over on a background thread, where thread_ being joinable is
 * what marks the worker as running.
 */
#include "persistence/periodic_worker.h"

#include "util/guard.h"

namespace nolvo::persistence {

void PeriodicWorker::Start(std::chrono::nanoseconds pause, std::function<void()> pass, logging::Logger logger) {
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  thread_ = std::jthread([pause, pass = std::move(pass), logger = std::move(logger)](std::stop_token stop) {
    std::mutex waitMu;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      RunGuarded(logger, pass);
      std::unique_lock waitLock(waitMu);
      // Nothing notifies this wait, so it ends after the pause or as soon as stop is requested,
      // without sitting out a long pause.
      wake.wait_for(waitLock, stop, pause, [] { return false; });
    }
  });
}

void PeriodicWorker::Stop() {
  std::jthread finishing;
  {
    std::lock_guard lock(mu_);
    finishing = std::move(thread_);
  }
  // Joined outside the lock so that a pass calling Running() cannot deadlock with us.
  if (finishing.joinable()) {
    finishing.request_stop();
    finishing.join();
  }
}

bool PeriodicWorker::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

}  // namespace nolvo::persistence
