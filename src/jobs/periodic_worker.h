// A background pass that runs at once and then again after every pause, as a job on the scheduler, until
// stopped. Stop (and destruction) ends the pause at once and waits for a pass under way. Each pass runs under the
// guard: an escaping exception is logged and the next pass still comes. Start and Stop may be called from any
// thread; a pass never runs twice at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "logging/logger.h"
#include "jobs/scheduler.h"
#include "util/context.h"

namespace nolvo {

class PeriodicWorker {
 public:
  PeriodicWorker() = default;
  ~PeriodicWorker() { Stop(); }
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // Starts the worker on `scheduler`, which outlives it; a second Start while it runs does nothing.
  void Start(Scheduler& scheduler, std::chrono::nanoseconds pause, std::function<void()> pass, logging::Logger logger);
  // Ends the pause at once and waits for a running pass to finish.
  void Stop();
  bool Running() const;

 private:
  mutable std::mutex mu_;
  Scheduler* scheduler_ = nullptr;
  Scheduler::JobHandle job_;
};

}  // namespace nolvo
