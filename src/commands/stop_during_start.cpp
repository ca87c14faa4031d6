/*
 * Runs the wait for a stop on its own thread and turns its return into context cancellations.
 */
#include "commands/stop_during_start.h"

#include <utility>

namespace nolvo::commands {

StopDuringStart::StopDuringStart(std::function<void()> waitForStop)
    : waiter_([wait = std::move(waitForStop), starting = starting_, stopRequested = stopRequested_,
               startEnded = startEnded_] {
        wait();
        // Cancelled first, so that a start ended by the cancellation below finds StopRequested()
        // already true.
        stopRequested.Cancel();
        if (!startEnded->load()) starting.Cancel();
      }) {}

StopDuringStart::~StopDuringStart() {
  if (waiter_.joinable()) waiter_.detach();
}

void StopDuringStart::WaitForStop() {
  stopRequested_.Wait();
  if (waiter_.joinable()) waiter_.join();
}

}  // namespace nolvo::commands
