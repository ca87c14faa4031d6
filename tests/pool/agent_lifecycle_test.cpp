/*
 * Checks how AgentLifecycle keeps overlapping runs apart, how Cancel silences its callback, and
 * how its destruction waits for the work still under way. Each test begins runs under the lock and
 * passes ReportIdle as their ending step, while a job that blocks on a gate or on its context
 * holds a run open. A Trace gathers the reported statuses and the notes of the ending steps, and
 * the assertions compare the two. The Trace is declared before the lifecycle, because the callback
 * and the ending steps refer to it until the lifecycle is gone.
 */
#include "pool/agent_lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/test_scheduler.h"
#include "support/test_support.h"

namespace nolvo::pool {
namespace {

using domain::StatusType;
using nolvo::testing::Gate;
using nolvo::testing::SharedScheduler;
using nolvo::testing::WaitFor;
using ::testing::UnorderedElementsAre;

// The statuses the callback received and what the runs noted, each in order.
class Trace {
 public:
  // The callback captures `this`, so the Trace must stay in place for as long as a lifecycle can
  // call it.
  domain::StatusCallback Callback() {
    return [this](StatusType status) {
      std::lock_guard lock(mu_);
      statuses_.push_back(status);
    };
  }
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(what));
  }
  // Returns a copy made under the lock, so a test can walk through it while runs still append.
  std::vector<StatusType> Statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> Notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<StatusType> statuses_;
  std::vector<std::string> notes_;
};

// The ending step as the agents write it: Idle, unless a newer start has come since the run began.
AgentLifecycle::EndedStep ReportIdle(AgentLifecycle& lifecycle, Trace& trace) {
  // The comparison of generations and the change to Idle happen under one lock, so no newer start
  // can slip in between. The note tells the two outcomes apart: "run 1 ended" when Idle was set,
  // "run 1 ended, status left alone" when it was not.
  return [&lifecycle, &trace](std::uint64_t generation) {
    auto locked = lifecycle.Lock();
    const bool idle = locked.IdleIfCurrent(generation);
    trace.Note(fmt::format("run {} ended{}", generation, idle ? "" : ", status left alone"));
  };
}

// A job of `run` whose pass returns only once `gate` opens, whether the run was cancelled or not: a pass that ends
// late, as an export blocked in a download does.
void AddBlockedJob(AgentLifecycle::Run& run, const std::shared_ptr<Gate>& gate) {
  run.jobs.Add(run.jobs.Jobs().Paced(run.jobs.Ctx(), [gate](const Context&) {
    gate->Wait();
    return Scheduler::kUntilWoken;
  }));
}

TEST(AgentLifecycleTest, ARunEndingAfterANewerStartLeavesTheNewerStatusAlone) {
  Trace trace;
  AgentLifecycle lifecycle(SharedScheduler(), trace.Callback());
  EXPECT_TRUE(lifecycle.Ended()) << "nothing has started";
  lifecycle.Lock().CancelCurrent();  // nothing to end yet

  auto gate = std::make_shared<Gate>();
  std::uint64_t first = 0;
  {
    auto locked = lifecycle.Lock();
    AgentLifecycle::Run& run = locked.Begin(Context::Background(), ReportIdle(lifecycle, trace));
    first = run.generation;
    locked.SetStatus(StatusType::Running);
    AddBlockedJob(run, gate);
  }
  // The stop must find the pass already blocked; otherwise the job could be cancelled before its
  // pass began, and the run would not end late.
  ASSERT_TRUE(WaitFor([&] { return gate->Waiting() == 1; }));
  {  // a stop, as the agents make it
    auto locked = lifecycle.Lock();
    locked.SetStatus(StatusType::Stopping);
    locked.CancelCurrent();
    // The stop sets Idle itself without waiting for the run, whose own end comes only after the
    // gate opens.
    locked.SetStatus(StatusType::Idle);
  }
  std::uint64_t second = 0;
  {
    auto locked = lifecycle.Lock();
    second = locked.Begin(Context::Background(), ReportIdle(lifecycle, trace)).generation;
    locked.SetStatus(StatusType::Running);
  }
  EXPECT_NE(second, first);
  EXPECT_FALSE(lifecycle.Ended()) << "the first run's pass is still under way";

  gate->Open();
  // The second run has no job but stays open until it is cancelled, so the single note must come
  // from the first.
  ASSERT_TRUE(WaitFor([&] { return trace.Notes().size() == 1; }));
  EXPECT_EQ(trace.Notes()[0], fmt::format("run {} ended, status left alone", first));
  EXPECT_EQ(lifecycle.Status(), StatusType::Running);

  lifecycle.Lock().CancelCurrent();  // the newer run's own end reports Idle
  ASSERT_TRUE(WaitFor([&] { return lifecycle.Ended(); }));
  EXPECT_EQ(trace.Notes().back(), fmt::format("run {} ended", second));
  EXPECT_EQ(trace.Statuses(), (std::vector<StatusType>{StatusType::Running, StatusType::Stopping, StatusType::Idle,
                                                       StatusType::Running, StatusType::Idle}));
  EXPECT_EQ(lifecycle.Status(), StatusType::Idle);
}

TEST(AgentLifecycleTest, CancelDropsTheCallbackAndEndsEveryRunWithoutWaiting) {
  Trace trace;
  AgentLifecycle lifecycle(SharedScheduler(), trace.Callback());
  auto gate = std::make_shared<Gate>();
  std::vector<Context> runs;
  {
    auto locked = lifecycle.Lock();
    for (int i = 0; i < 2; ++i) {
      AgentLifecycle::Run& run = locked.Begin(Context::Background(), ReportIdle(lifecycle, trace));
      AddBlockedJob(run, gate);
      // The contexts are kept so that cancellation can be checked on the older run as well as on
      // the current one.
      runs.push_back(run.jobs.Ctx());
    }
    locked.SetStatus(StatusType::Running);
  }
  ASSERT_TRUE(WaitFor([&] { return gate->Waiting() == 2; }));

  lifecycle.Cancel();  // returns while both passes are blocked: waiting for them would never end

  for (const Context& run : runs) EXPECT_TRUE(run.Cancelled());
  EXPECT_FALSE(lifecycle.Ended());
  // Set after Cancel, so the lifecycle stores it but the trace must not receive it.
  lifecycle.Lock().SetStatus(StatusType::Stopping);
  gate->Open();
  ASSERT_TRUE(WaitFor([&] { return lifecycle.Ended(); }));
  // The passes are released together and may end in either order. Only generation 2 is current, so
  // run 1 leaves the status alone in both orders.
  EXPECT_THAT(trace.Notes(), UnorderedElementsAre("run 1 ended, status left alone", "run 2 ended"));
  EXPECT_EQ(lifecycle.Status(), StatusType::Idle) << "the status is still kept";
  EXPECT_EQ(trace.Statuses(), std::vector<StatusType>{StatusType::Running}) << "but no longer reported";
}

TEST(AgentLifecycleTest, DestroyingWaitsForEveryRunAndItsEndingStep) {
  Trace trace;
  std::optional<AgentLifecycle> lifecycle;
  lifecycle.emplace(SharedScheduler(), trace.Callback());
  std::atomic<int> waiting{0};
  {
    auto locked = lifecycle->Lock();
    for (int i = 0; i < 2; ++i) {
      AgentLifecycle::Run& run = locked.Begin(Context::Background(), ReportIdle(*lifecycle, trace));
      run.jobs.Add(
          run.jobs.Jobs().Paced(run.jobs.Ctx(), [&trace, &waiting, generation = run.generation](const Context& ctx) {
            ++waiting;
            // Returns only on cancellation, so the destruction has to cancel the runs before it
            // waits for them.
            ctx.Wait();
            trace.Note(fmt::format("job of run {} returned", generation));
            return Scheduler::kUntilWoken;
          }));
    }
    locked.SetStatus(StatusType::Running);
  }
  ASSERT_TRUE(WaitFor([&] { return waiting == 2; }));

  lifecycle.reset();

  // Read without WaitFor: all four notes must be there once reset() has returned.
  const auto notes = trace.Notes();
  EXPECT_THAT(notes, UnorderedElementsAre("job of run 1 returned", "run 1 ended, status left alone",
                                          "job of run 2 returned", "run 2 ended"));
  for (int run = 1; run <= 2; ++run) {
    // Notes stand in order of arrival, so comparing positions compares times. The end is matched
    // by its prefix because run 1's note carries a suffix and run 2's does not.
    const auto job = std::ranges::find(notes, fmt::format("job of run {} returned", run));
    const auto ended = std::ranges::find_if(
        notes, [&](const std::string& n) { return n.starts_with(fmt::format("run {} ended", run)); });
    EXPECT_LT(job, ended) << "run " << run << " ended before its job had returned";
  }
  EXPECT_EQ(trace.Statuses(), (std::vector<StatusType>{StatusType::Running, StatusType::Idle}))
      << "a closing lifecycle still reports the newest run's end";
}

}  // namespace
}  // namespace nolvo::pool
