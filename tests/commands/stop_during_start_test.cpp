#include "commands/stop_during_start.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace nolvo::commands {
namespace {

using nolvo::testing::WaitFor;

// The stop comes when the test cancels `stopSignal`; the waiter holds its own copy of the handle.
std::function<void()> WaitingFor(const Context& stopSignal) {
  return [stopSignal] { stopSignal.Wait(); };
}

TEST(StopDuringStartTest, OnlyAStopBeforeTheStartEndsCancelsTheStart) {
  struct Case {
    const char* name;
    bool stopWhileStarting;
  };
  for (const Case& c : {Case{"stop while starting", true}, Case{"stop after the start", false}}) {
    SCOPED_TRACE(c.name);
    const Context stopSignal = Context::WithCancel(Context::Background());
    StopDuringStart stop(WaitingFor(stopSignal));
    EXPECT_FALSE(stop.StopRequested());
    if (c.stopWhileStarting) {
      stopSignal.Cancel();
      EXPECT_TRUE(WaitFor([&] { return stop.Starting().Cancelled(); })) << "the start went on after the stop";
      stop.StartEnded();
    } else {
      stop.StartEnded();
      stopSignal.Cancel();
    }
    stop.WaitForStop();  // the waiter has run to its end here
    EXPECT_TRUE(stop.StopRequested());
    EXPECT_EQ(stop.Starting().Cancelled(), c.stopWhileStarting)
        << "the start's context lives on as the program's own after the start";
  }
}

}  // namespace
}  // namespace nolvo::commands
