// A background pass that runs at once and then again after every pause, on its own thread, until stopped.
// The pause is cut short by Stop (and by destruction), so a sleeping worker never holds up the end of the
// process. Each pass runs under the guard: an escaping exception is logged and the next pass still comes.
// Start and Stop may be called from any thread; a pass never runs twice at the same time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "logging/logger.h"
#include "util/context.h"

namespace nolvo {

class PeriodicWorker {
 public:
  PeriodicWorker() = default;
  ~PeriodicWorker() { Stop(); }
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // Starts the worker; a second Start while it runs does nothing.
  void Start(std::chrono::nanoseconds pause, std::function<void()> pass, logging::Logger logger);
  // Ends the pause at once and waits for a running pass to finish.
  void Stop();
  bool Running() const;

 private:
  mutable std::mutex mu_;
  Context stop_ = Context::Background();  // cancelled by Stop; a new one for every start
  std::jthread thread_;
};

}  // namespace nolvo
