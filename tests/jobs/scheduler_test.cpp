#include "jobs/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logging/memory_core.h"
#include "support/test_support.h"

namespace nolvo {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;
using Lane = Scheduler::Lane;

std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class SchedulerTest : public ::testing::Test {
 protected:
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  Context ctx_ = Context::WithCancel(Context::Background());
};

TEST_F(SchedulerTest, AJobRunsAtOnceThenKeepsItsIntervalFromTheEndOfEachRun) {
  Scheduler scheduler{logging::Logger(core_)};
  constexpr auto kInterval = 40ms;
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>> runs;
  const auto added = std::chrono::steady_clock::now();
  auto job = scheduler.Every(ctx_, kInterval, [&](const Context&) {
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(mu);
    runs.emplace_back(start, std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return runs.size() >= 4;
  }));
  scheduler.Cancel(job);
  std::lock_guard lock(mu);
  // The first run does not wait for an interval: it comes before the second one could have.
  EXPECT_LT(runs[0].first, runs[1].first);
  EXPECT_GE(runs[0].first, added);
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_GE(runs[i].first - runs[i - 1].second, kInterval) << "run " << i << " came early";
  }
}

TEST_F(SchedulerTest, JobsDueWithinEachOthersSlackRunInOneWakeUpAndNoneRunsEarly) {
  // Here a pause may end half its length late: the second job, due 400 ms after the first, is still due when the
  // first one's slack runs out, so the worker that wakes for the first runs both.
  Scheduler scheduler{logging::Logger(core_), {.localWorkers = 1, .slackShare = 2, .maxSlack = 1s}};
  using TimePoint = std::chrono::steady_clock::time_point;
  std::mutex mu;
  TimePoint firstStart{}, firstEnd{}, secondStart{};
  const auto added = std::chrono::steady_clock::now();
  auto first = scheduler.Every(ctx_, 1h,
                               [&](const Context&) {
                                 std::lock_guard lock(mu);
                                 firstStart = std::chrono::steady_clock::now();
                                 firstEnd = std::chrono::steady_clock::now();
                               },
                               {.firstAfter = 1s});
  auto second = scheduler.Every(ctx_, 1h,
                                [&](const Context&) {
                                  std::lock_guard lock(mu);
                                  secondStart = std::chrono::steady_clock::now();
                                },
                                {.firstAfter = 1400ms});
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return secondStart != TimePoint{};
  }));
  std::lock_guard lock(mu);
  EXPECT_GE(firstStart - added, 1s);
  EXPECT_GE(secondStart - added, 1400ms);
  // Each at its own due time, the second would have started some 400 ms after the first ended.
  EXPECT_LT(secondStart - firstEnd, 200ms);
}

TEST_F(SchedulerTest, AJobNeverRunsTwiceAtOnceAndAWakeDuringARunRunsItOnceMoreAfter) {
  Scheduler scheduler{logging::Logger(core_), {.localWorkers = 4, .networkWorkers = 4}};
  std::atomic<int> inside{0}, most{0}, runs{0};
  std::atomic<bool> release{false};
  auto job = scheduler.Every(ctx_, 1h, [&](const Context&) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    if (runs == 0) {
      while (!release) std::this_thread::sleep_for(1ms);
    }
    ++runs;
    --inside;
  });
  ASSERT_TRUE(WaitFor([&] { return inside == 1; }));
  // Wakes from several threads while the first run is held: one more run follows, never a second at once.
  std::vector<std::thread> wakers;
  for (int i = 0; i < 4; ++i) {
    wakers.emplace_back([&] {
      for (int n = 0; n < 50; ++n) scheduler.Wake(job);
    });
  }
  for (auto& t : wakers) t.join();
  release = true;
  ASSERT_TRUE(WaitFor([&] { return runs >= 2; }));
  EXPECT_EQ(most, 1);
  scheduler.Cancel(job);
}

TEST_F(SchedulerTest, WakeRunsAWaitingJobSoonAndAJobCanWaitForItsFirstWake) {
  Scheduler scheduler{logging::Logger(core_)};
  std::atomic<int> every{0}, paced{0};
  auto periodic = scheduler.Every(ctx_, 1h, [&](const Context&) { ++every; });
  auto parked = scheduler.Paced(ctx_,
                                [&](const Context&) {
                                  ++paced;
                                  return Scheduler::kUntilWoken;
                                },
                                {.firstAfter = Scheduler::kUntilWoken});
  ASSERT_TRUE(WaitFor([&] { return every == 1; }));
  scheduler.Wake(periodic);
  EXPECT_TRUE(WaitFor([&] { return every == 2; }));

  EXPECT_EQ(paced, 0);
  for (int wakes = 1; wakes <= 3; ++wakes) {
    scheduler.Wake(parked);
    EXPECT_TRUE(WaitFor([&] { return paced == wakes; })) << "wake " << wakes;
  }
}

TEST_F(SchedulerTest, CancelReturnsOnlyOnceTheRunUnderWayHasReturnedAndEndsItsWait) {
  Scheduler scheduler{logging::Logger(core_)};
  std::atomic<bool> started{false}, returned{false};
  std::atomic<int> runs{0};
  auto job = scheduler.Every(ctx_, 1ms, [&](const Context& ctx) {
    ++runs;
    started = true;
    ctx.WaitFor(1h);  // ended by the cancellation
    std::this_thread::sleep_for(20ms);
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  auto cancelled = std::async(std::launch::async, [&] { scheduler.Cancel(job); });
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready) << "the run's wait was not cancelled";
  EXPECT_TRUE(returned);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 1);  // no run after the cancel

  // Cancelling from the job's own run does not wait for itself, and it runs no more.
  std::atomic<int> selfRuns{0};
  Scheduler::JobHandle self;
  std::mutex selfMu;
  std::unique_lock hold(selfMu);
  self = scheduler.Every(ctx_, 1ms, [&](const Context&) {
    std::lock_guard lock(selfMu);
    ++selfRuns;
    scheduler.Cancel(self);
  });
  hold.unlock();
  ASSERT_TRUE(WaitFor([&] { return selfRuns == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(selfRuns, 1);
}

TEST_F(SchedulerTest, AJobCancelledWhileAWorkerKeepsTimeForItLeavesThatWorkerSound) {
  // The worker that waits for the next due job must not hold on to that job's place in the queue, which the
  // cancel frees; the next job to come wakes it.
  Scheduler scheduler{logging::Logger(core_)};
  for (int round = 0; round < 5; ++round) {
    auto later = scheduler.Every(ctx_, 1h, [](const Context&) {}, {.firstAfter = 1h});
    std::this_thread::sleep_for(20ms);  // a worker starts and waits for `later`
    scheduler.Cancel(later);
    std::atomic<bool> ran{false};
    auto now = scheduler.Every(ctx_, 1h, [&](const Context&) { ran = true; });
    EXPECT_TRUE(WaitFor([&] { return ran.load(); })) << "round " << round;
    scheduler.Cancel(now);
  }
}

TEST_F(SchedulerTest, StopEndsEveryJobAndItsWaitsWithinADeadline) {
  auto scheduler = std::make_unique<Scheduler>(logging::Logger(core_));
  std::atomic<int> waiting{0};
  std::vector<Scheduler::JobHandle> jobs;
  for (int i = 0; i < 200; ++i) {
    const Lane lane = i % 2 ? Lane::Local : Lane::Network;
    jobs.push_back(scheduler->Every(ctx_, 1h,
                                    [&](const Context& ctx) {
                                      ++waiting;
                                      ctx.WaitFor(1h);
                                    },
                                    {.lane = lane}));
  }
  ASSERT_TRUE(WaitFor([&] { return waiting >= 2; }));
  auto stopped = std::async(std::launch::async, [&] { scheduler->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  const int after = waiting;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiting, after);  // nothing runs after the stop
  // A job added or woken after the stop never runs.
  std::atomic<bool> ran{false};
  auto late = scheduler->Every(ctx_, 1ms, [&](const Context&) { ran = true; });
  scheduler->Wake(late);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
}

TEST_F(SchedulerTest, JobsThatWaitDoNotHoldUpTheOthers) {
  Scheduler scheduler{logging::Logger(core_), {.localWorkers = 2, .networkWorkers = 2}};
  std::atomic<int> blocked{0};
  auto block = [&](const Context& ctx) {
    ++blocked;
    ctx.WaitFor(1h);
  };
  // Every network worker is taken by a wait on the service, and one local worker by a long disk wait.
  auto n1 = scheduler.Every(ctx_, 1h, block, {.lane = Lane::Network});
  auto n2 = scheduler.Every(ctx_, 1h, block, {.lane = Lane::Network});
  auto l1 = scheduler.Every(ctx_, 1h, block);
  ASSERT_TRUE(WaitFor([&] { return blocked == 3; }));
  std::atomic<int> quick{0};
  auto q = scheduler.Every(ctx_, 1ms, [&](const Context&) { ++quick; });
  EXPECT_TRUE(WaitFor([&] { return quick >= 20; }));
  for (const auto& job : {n1, n2, l1, q}) scheduler.Cancel(job);
}

TEST_F(SchedulerTest, TheWorkersDoNotGrowWithTheNumberOfJobs) {
  // A sanitizer's helper thread starts with the process's first thread: counted before, not as a worker.
  std::thread([] {}).join();
  const std::size_t before = ThreadsOfThisProcess();
  Scheduler scheduler{logging::Logger(core_), {.localWorkers = 3, .networkWorkers = 2}};
  std::atomic<int> runs{0};
  std::atomic<std::size_t> most{0};
  std::vector<Scheduler::JobHandle> jobs;
  for (int i = 0; i < 1000; ++i) {
    jobs.push_back(scheduler.Every(ctx_, 2ms,
                                   [&](const Context&) {
                                     ++runs;
                                     if (runs % 100 == 0) most = std::max(most.load(), ThreadsOfThisProcess());
                                   },
                                   {.lane = i % 2 ? Lane::Local : Lane::Network}));
  }
  ASSERT_TRUE(WaitFor([&] { return runs >= 5000; }));
  EXPECT_LE(most, before + 3 + 2);
  scheduler.Stop();
}

TEST_F(SchedulerTest, AFailingRunIsLoggedAndTheJobKeepsItsPace) {
  Scheduler scheduler{logging::Logger(core_)};
  std::atomic<int> runs{0};
  auto job = scheduler.Every(ctx_, 1ms, [&](const Context&) {
    ++runs;
    throw std::runtime_error("disk on fire");
  });
  ASSERT_TRUE(WaitFor([&] { return runs >= 3; }));
  scheduler.Cancel(job);
  EXPECT_TRUE(core_->Contains("disk on fire"));

  // A paced job whose run fails keeps the pause its last good run chose.
  std::atomic<int> paced{0};
  auto pacedJob = scheduler.Paced(ctx_, [&](const Context&) -> std::chrono::nanoseconds {
    if (++paced > 1) throw std::runtime_error("again");
    return 1ms;
  });
  EXPECT_TRUE(WaitFor([&] { return paced >= 3; }));
  scheduler.Cancel(pacedJob);
}

TEST_F(SchedulerTest, CancellingTheParentContextEndsTheRunsWait) {
  Scheduler scheduler{logging::Logger(core_)};
  std::atomic<bool> started{false}, ended{false};
  auto job = scheduler.Every(ctx_, 1h, [&](const Context& ctx) {
    started = true;
    ctx.WaitFor(1h);
    ended = true;
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  ctx_.Cancel();
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
  scheduler.Cancel(job);
}

}  // namespace
}  // namespace nolvo
