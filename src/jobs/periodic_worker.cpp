/*
 * Holds at most one scheduler job under a mutex: Start adds it, Stop takes it out, and Running
 * reports whether it is held.
 */
#include "jobs/periodic_worker.h"

#include "logging/guard.h"

namespace nolvo {

void PeriodicWorker::Start(Scheduler& scheduler, std::chrono::nanoseconds pause, std::function<void()> pass,
                           logging::Logger logger) {
  std::lock_guard lock(mu_);
  if (job_) return;
  scheduler_ = &scheduler;
  job_ = scheduler.Every(
      Context::Background(), pause,
      [pass = std::move(pass), logger = std::move(logger)](const Context&) { RunGuarded(logger, pass); });
}

void PeriodicWorker::Stop() {
  Scheduler::JobHandle job;
  Scheduler* scheduler = nullptr;
  {
    std::lock_guard lock(mu_);
    // Emptying job_ under the lock lets a later Start add a new job, and Running turns false even
    // while a pass is still finishing.
    job = std::move(job_);
    scheduler = scheduler_;
  }
  // Cancelled outside the lock so that a pass calling Running() cannot deadlock with us.
  if (scheduler != nullptr) scheduler->Cancel(job);
}

bool PeriodicWorker::Running() const {
  std::lock_guard lock(mu_);
  return job_ != nullptr;
}

}  // namespace nolvo
