/*
 * One thread waits for a stop, arms the deadline, then cancels the contexts that the owner's
 * thread reads.
 */
#include "commands/stop_during_start.h"

#include <utility>

namespace nolvo::commands {

StopDuringStart::StopDuringStart(std::function<void()> waitForStop, StopDeadline deadline)
    : waiter_([wait = std::move(waitForStop), starting = starting_, stopRequested = stopRequested_,
               startEnded = startEnded_, deadline = std::move(deadline)] {
        wait();
        if (deadline.overrun) {
          std::thread([deadline] {
            std::this_thread::sleep_for(deadline.within);
            deadline.overrun();
          }).detach();
        }
        // Cancelled before starting, so a start that fails through that cancel already finds
        // StopRequested true.
        stopRequested.Cancel();
        if (!startEnded->load()) starting.Cancel();
      }) {}

StopDuringStart::~StopDuringStart() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (waiter_.joinable()) waiter_.detach();
}

void StopDuringStart::WaitForStop() {
  stopRequested_.Wait();
  if (waiter_.joinable()) waiter_.join();
}

}  // namespace nolvo::commands
