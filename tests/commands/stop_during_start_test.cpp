#include "commands/stop_during_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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

// The deadline runs from the stop's request, whatever the program is doing by then, and only after a stop.
TEST(StopDuringStartTest, TheDeadlineEndsAStopThatTakesTooLongAndOnlyAfterAStop) {
  struct Case {
    const char* name;
    bool stop;
    std::chrono::milliseconds within;
    bool overrun;
  };
  for (const Case& c : {Case{"a stop past its deadline", true, std::chrono::milliseconds(10), true},
                        Case{"a stop within its deadline", true, std::chrono::hours(1), false},
                        Case{"no stop", false, std::chrono::milliseconds(0), false}}) {
    SCOPED_TRACE(c.name);
    const Context stopSignal = Context::WithCancel(Context::Background());
    // Shared with the deadline's thread, which is never joined.
    auto overrun = std::make_shared<std::atomic<bool>>(false);
    StopDuringStart stop(WaitingFor(stopSignal), {.within = c.within, .overrun = [overrun] { *overrun = true; }});
    stop.StartEnded();
    if (c.stop) {
      stopSignal.Cancel();
      stop.WaitForStop();
    }
    if (c.overrun) {
      EXPECT_TRUE(WaitFor([&] { return overrun->load(); }));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(*overrun);
    }
  }
}

}  // namespace
}  // namespace nolvo::commands
