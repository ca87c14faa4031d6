#include "jobs/agent_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_scheduler.h"
#include "support/test_support.h"

namespace nolvo {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::SharedScheduler;
using nolvo::testing::WaitFor;

// What the jobs and the ending step of a run did, in order.
class Trace {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// A job that waits in its run until its context ends, then notes that it returned.
Scheduler::JobHandle WaitingJob(AgentRun& run, Trace& trace, std::string name, std::atomic<int>& waiting) {
  return run.Jobs().Every(run.Ctx(), 1h, [&trace, &waiting, name](const Context& ctx) {
    ++waiting;
    ctx.WaitFor(1h);
    std::this_thread::sleep_for(5ms);  // a run that takes a moment to wind down
    trace.Add(name + " returned");
  });
}

TEST(AgentRunTest, AStopEndsEveryJobBeforeTheEndingStepRunsOnce) {
  Trace trace;
  std::atomic<int> waiting{0}, endings{0};
  const Context parent = Context::WithCancel(Context::Background());
  AgentRun run(SharedScheduler(), parent, [&] {
    ++endings;
    trace.Add("ended");
  });
  run.Add(WaitingJob(run, trace, "first", waiting));
  run.Add(WaitingJob(run, trace, "second", waiting));
  ASSERT_TRUE(WaitFor([&] { return waiting == 2; }));
  EXPECT_FALSE(run.Ended());

  parent.Cancel();  // the parent's cancellation ends the run as its own stop does
  ASSERT_TRUE(WaitFor([&] { return run.Ended(); }));
  const auto seen = trace.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), "ended") << "the ending step came before a job had returned";
  EXPECT_EQ(endings, 1);

  // A job added once the run has ended never runs.
  std::atomic<bool> ran{false};
  run.Add(run.Jobs().Every(Context::Background(), 1ms, [&](const Context&) { ran = true; }, {.firstAfter = 10ms}));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
  EXPECT_EQ(endings, 1);
}

TEST(AgentRunTest, DestroyingARunningRunWaitsForItsJobsAndEndsItOnce) {
  Trace trace;
  std::atomic<int> waiting{0}, endings{0};
  {
    AgentRun run(SharedScheduler(), Context::Background(), [&] {
      ++endings;
      trace.Add("ended");
    });
    run.Add(WaitingJob(run, trace, "job", waiting));
    ASSERT_TRUE(WaitFor([&] { return waiting == 1; }));
  }
  EXPECT_EQ(trace.Seen(), (std::vector<std::string>{"job returned", "ended"}));
  EXPECT_EQ(endings, 1);
}

}  // namespace
}  // namespace nolvo
