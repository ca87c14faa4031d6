// The stop of a long-running entry (headless mode, service mode) awaited from the moment the program starts, so
// that a stop while the start still waits (for a service that does not answer, say) cancels the start instead
// of waiting behind it. The start's context lives on as the program's own: a stop after the start has ended
// leaves it alone, and the program ends through its own Stop, which stops the trigger agents before it cancels
// the rest.
//
// A stop may be given a deadline: from the moment it is asked for, the orderly stop (and a start it cancels) has
// that long, and then `overrun` runs, which ends the process (see stop_deadline.h for why that is safe). The
// deadline runs on a thread of its own, never joined: a process that ended in time ends under it.
//
// Threads: made, told that the start ended, waited on and destroyed on one thread (the main thread, or the one
// the service manager runs the program on). The waiting function runs on a thread of its own, which holds only
// the two contexts, the flag and the deadline, never this object.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "util/context.h"

namespace nolvo::commands {

struct StopDeadline {
  std::chrono::milliseconds within{0};
  std::function<void()> overrun;  // none: the stop has no deadline
};

class StopDuringStart {
 public:
  // Starts waiting at once: `waitForStop` returns when a stop was asked for (a termination signal, the service
  // manager).
  explicit StopDuringStart(std::function<void()> waitForStop, StopDeadline deadline = {});
  // A waiter that never saw a stop is left behind: the process is ending with a start error then, and the
  // waiter returns only for a stop.
  ~StopDuringStart();
  StopDuringStart(const StopDuringStart&) = delete;
  StopDuringStart& operator=(const StopDuringStart&) = delete;

  // The context to start under; cancelled by a stop that comes before StartEnded.
  const Context& Starting() const { return starting_; }
  // From now on a stop no longer cancels Starting().
  void StartEnded() { startEnded_->store(true); }
  bool StopRequested() const { return stopRequested_.Cancelled(); }
  // Returns once a stop was asked for.
  void WaitForStop();

 private:
  const Context starting_ = Context::WithCancel(Context::Background());
  const Context stopRequested_ = Context::WithCancel(Context::Background());
  // Shared with the waiter, which may outlive this object.
  std::shared_ptr<std::atomic<bool>> startEnded_ = std::make_shared<std::atomic<bool>>(false);
  std::thread waiter_;
};

}  // namespace nolvo::commands
