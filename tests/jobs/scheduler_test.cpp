// The scheduler runs on a clock the tests move: a due time is reached when the test says so, and what the tests
// wait for are the runs themselves, never a span of real time.
#include "jobs/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logging/memory_core.h"
#include "support/test_support.h"

namespace nolvo {
namespace {

using namespace std::chrono_literals;
using Lane = Scheduler::Lane;
using TimePoint = Clock::SteadyTime;

// Long enough for any run to come on a loaded machine; a wait ends as soon as its run came.
constexpr auto kPatience = 20s;

std::size_t ThreadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The time of the test's scheduler; Advance moves it and tells the scheduler.
class TestClock {
 public:
  Clock AsClock() {
    return Clock([this] { return Now(); });
  }
  TimePoint Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(Scheduler& scheduler, std::chrono::nanoseconds by) {
    {
      std::lock_guard lock(mu_);
      now_ += by;
    }
    scheduler.TimeMoved();
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_ = TimePoint(24h);
};

// A count of runs that a test can wait on.
class Count {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Value() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool ReachesAtLeast(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return n_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerOptions Options(SchedulerOptions options = {}) {
    options.clock = clock_.AsClock();
    return options;
  }
  // Returns once every one of the `workers` workers of `lane` runs a probe added now: by then every run under way
  // has returned (its next due time is set), and every job due before now has been taken, since workers take
  // jobs by due time. A job that has not run by then was not due.
  void Quiesce(Scheduler& scheduler, Lane lane, int workers) {
    Count in;
    nolvo::testing::Gate out;
    std::vector<JobHandle> probes;
    for (int i = 0; i < workers; ++i) {
      probes.push_back(scheduler.Every(
          ctx_, 1h,
          [&](const Context&) {
            in.Add();
            out.Wait();
          },
          {.lane = lane}));
    }
    const bool allIn = in.ReachesAtLeast(workers);
    out.Open();
    ASSERT_TRUE(allIn);
  }
  void RunProbe(Scheduler& scheduler) { Quiesce(scheduler, Lane::Local, 1); }

  TestClock clock_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  Context ctx_ = Context::WithCancel(Context::Background());
};

TEST_F(SchedulerTest, AJobRunsAtOnceThenKeepsItsIntervalFromTheEndOfEachRun) {
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 1})};
  constexpr auto kInterval = 40ms;
  std::mutex mu;
  std::vector<std::pair<TimePoint, TimePoint>> runs;
  Count ran;
  const TimePoint added = clock_.Now();
  auto job = scheduler.Every(ctx_, kInterval, [&](const Context&) {
    const TimePoint start = clock_.Now();
    clock_.Advance(scheduler, 5ms);  // a run that takes a while
    {
      std::lock_guard lock(mu);
      runs.emplace_back(start, clock_.Now());
    }
    ran.Add();
  });
  ASSERT_TRUE(ran.ReachesAtLeast(1));
  for (int i = 2; i <= 4; ++i) {
    RunProbe(scheduler);
    clock_.Advance(scheduler, kInterval - 1ms);
    RunProbe(scheduler);
    EXPECT_EQ(ran.Value(), i - 1) << "run " << i << " came before its interval had passed";
    clock_.Advance(scheduler, 1ms);
    ASSERT_TRUE(ran.ReachesAtLeast(i));
  }
  job.Cancel();
  std::lock_guard lock(mu);
  EXPECT_EQ(runs[0].first, added);  // the first run does not wait for an interval
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].first - runs[i - 1].second, kInterval) << i;
}

TEST_F(SchedulerTest, JobsDueByAWakeUpRunInItAndNoneRunsEarly) {
  // Here a pause may end half its length late: the worker that wakes when the first job's slack has run out
  // also runs the second one, due 400 ms after the first, without a wake-up of its own.
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 1, .slackShare = 2, .maxSlack = 1s})};
  std::mutex mu;
  std::vector<std::pair<std::string, TimePoint>> starts;
  std::set<std::thread::id> threads;
  Count ran;
  const auto note = [&](std::string name) {
    return [&, name](const Context&) {
      {
        std::lock_guard lock(mu);
        starts.emplace_back(name, clock_.Now());
        threads.insert(std::this_thread::get_id());
      }
      ran.Add();
    };
  };
  const TimePoint added = clock_.Now();
  auto first = scheduler.Every(ctx_, 1h, note("first"), {.firstAfter = 1s});
  auto second = scheduler.Every(ctx_, 1h, note("second"), {.firstAfter = 1400ms});
  clock_.Advance(scheduler, 999ms);
  RunProbe(scheduler);
  EXPECT_EQ(ran.Value(), 0);
  clock_.Advance(scheduler, 501ms);  // the first job's slack has run out
  ASSERT_TRUE(ran.ReachesAtLeast(2));
  std::lock_guard lock(mu);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].first, "first");
  EXPECT_EQ(starts[1].first, "second");
  for (const auto& [name, at] : starts) EXPECT_EQ(at, added + 1500ms) << name;
  EXPECT_EQ(threads.size(), 1u);
}

TEST_F(SchedulerTest, AJobNeverRunsTwiceAtOnceAndAWakeDuringARunRunsItOnceMoreAfter) {
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 4, .networkWorkers = 4})};
  std::atomic<int> inside{0}, most{0};
  Count started, runs;
  nolvo::testing::Gate release;
  auto job = scheduler.Every(ctx_, 1h, [&](const Context&) {
    const int now = ++inside;
    most = std::max(most.load(), now);
    started.Add();
    if (runs.Value() == 0) release.Wait();
    --inside;
    runs.Add();
  });
  ASSERT_TRUE(started.ReachesAtLeast(1));
  // Wakes from several threads while the first run is held: one more run follows, never a second at once.
  std::vector<std::thread> wakers;
  for (int i = 0; i < 4; ++i) {
    wakers.emplace_back([&] {
      for (int n = 0; n < 50; ++n) job.Wake();
    });
  }
  for (auto& t : wakers) t.join();
  release.Open();
  ASSERT_TRUE(runs.ReachesAtLeast(2));
  RunProbe(scheduler);
  EXPECT_EQ(runs.Value(), 2);
  EXPECT_EQ(most, 1);
}

TEST_F(SchedulerTest, WakeRunsAWaitingJobSoonAndAJobCanWaitForItsFirstWake) {
  Scheduler scheduler{logging::Logger(core_), Options()};
  Count every, paced;
  auto periodic = scheduler.Every(ctx_, 1h, [&](const Context&) { every.Add(); });
  auto parked = scheduler.Paced(ctx_,
                                [&](const Context&) {
                                  paced.Add();
                                  return Scheduler::kUntilWoken;
                                },
                                {.firstAfter = Scheduler::kUntilWoken});
  ASSERT_TRUE(every.ReachesAtLeast(1));
  periodic.Wake();
  EXPECT_TRUE(every.ReachesAtLeast(2));

  clock_.Advance(scheduler, 24h);
  EXPECT_EQ(paced.Value(), 0);
  // A reference wakes the job as its handle does.
  const JobRef ref = parked.Ref();
  for (int wakes = 1; wakes <= 3; ++wakes) {
    ref.Wake();
    EXPECT_TRUE(paced.ReachesAtLeast(wakes)) << "wake " << wakes;
  }
}

TEST_F(SchedulerTest, CancelReturnsOnlyOnceTheRunUnderWayHasReturnedAndEndsItsWait) {
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 1})};
  Count started;
  std::atomic<bool> returned{false};
  auto job = scheduler.Every(ctx_, 1ms, [&](const Context& ctx) {
    started.Add();
    ctx.WaitFor(1h);  // ended by the cancellation
    returned = true;
  });
  ASSERT_TRUE(started.ReachesAtLeast(1));
  auto cancelled = std::async(std::launch::async, [&] { job.Cancel(); });
  ASSERT_EQ(cancelled.wait_for(kPatience), std::future_status::ready) << "the run's wait was not cancelled";
  EXPECT_TRUE(returned);
  EXPECT_FALSE(job);
  clock_.Advance(scheduler, 1h);
  RunProbe(scheduler);
  EXPECT_EQ(started.Value(), 1);  // no run after the cancel

  // Cancelling from the job's own run does not wait for itself, and it runs no more.
  Count selfRuns;
  JobHandle self;
  std::mutex selfMu;
  std::unique_lock hold(selfMu);
  self = scheduler.Every(ctx_, 1ms, [&](const Context&) {
    std::lock_guard lock(selfMu);
    self.Cancel();
    selfRuns.Add();
  });
  hold.unlock();
  ASSERT_TRUE(selfRuns.ReachesAtLeast(1));
  clock_.Advance(scheduler, 1h);
  RunProbe(scheduler);
  EXPECT_EQ(selfRuns.Value(), 1);
}

TEST_F(SchedulerTest, AHandleOwnsItsJobAndEndsItWhenItGoes) {
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 1})};
  Count runs;
  JobRef ref;
  {
    JobHandle first = scheduler.Every(ctx_, 1s, [&](const Context&) { runs.Add(); });
    ASSERT_TRUE(runs.ReachesAtLeast(1));
    // Moved on, the job is the new handle's: the old one ends nothing.
    JobHandle owner = std::move(first);
    EXPECT_FALSE(first);
    ref = owner.Ref();
    RunProbe(scheduler);
    clock_.Advance(scheduler, 1s);
    ASSERT_TRUE(runs.ReachesAtLeast(2));
    EXPECT_FALSE(ref.Stopped());
  }
  // The owner went: the job is over, and a reference that outlives it wakes nothing.
  EXPECT_TRUE(ref.Stopped());
  ref.Wake();
  clock_.Advance(scheduler, 1h);
  RunProbe(scheduler);
  EXPECT_EQ(runs.Value(), 2);

  // A handle given another job ends the one it held.
  Count a, b;
  JobHandle holder = scheduler.Every(ctx_, 1s, [&](const Context&) { a.Add(); });
  ASSERT_TRUE(a.ReachesAtLeast(1));
  const JobRef old = holder.Ref();
  holder = scheduler.Every(ctx_, 1s, [&](const Context&) { b.Add(); });
  EXPECT_TRUE(old.Stopped());
  ASSERT_TRUE(b.ReachesAtLeast(1));
  RunProbe(scheduler);
  clock_.Advance(scheduler, 1s);
  ASSERT_TRUE(b.ReachesAtLeast(2));
  EXPECT_EQ(a.Value(), 1);
}

TEST_F(SchedulerTest, AJobCancelledWhileAWorkerKeepsTimeForItLeavesThatWorkerSound) {
  // The worker that waits for the next due job must not hold on to that job's place in the queue, which the
  // cancel frees; the next job to come wakes it.
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 1})};
  for (int round = 0; round < 5; ++round) {
    auto later = scheduler.Every(ctx_, 1h, [](const Context&) {}, {.firstAfter = 1h});
    RunProbe(scheduler);  // the worker has run it and goes on to wait for `later`
    later.Cancel();
    Count ran;
    auto now = scheduler.Every(ctx_, 1h, [&](const Context&) { ran.Add(); });
    EXPECT_TRUE(ran.ReachesAtLeast(1)) << "round " << round;
  }
}

TEST_F(SchedulerTest, StopEndsEveryJobAndItsWaitsWithinADeadline) {
  auto scheduler = std::make_unique<Scheduler>(logging::Logger(core_), Options());
  Count waiting;
  std::vector<JobHandle> jobs;
  for (int i = 0; i < 200; ++i) {
    const Lane lane = i % 2 ? Lane::Local : Lane::Network;
    jobs.push_back(scheduler->Every(ctx_, 1h,
                                    [&](const Context& ctx) {
                                      waiting.Add();
                                      ctx.WaitFor(1h);
                                    },
                                    {.lane = lane}));
  }
  ASSERT_TRUE(waiting.ReachesAtLeast(2));
  auto stopped = std::async(std::launch::async, [&] { scheduler->Stop(); });
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  const int after = waiting.Value();
  clock_.Advance(*scheduler, 2h);
  EXPECT_EQ(waiting.Value(), after);  // nothing runs after the stop: no worker is left to run it
  for (const JobHandle& job : jobs) EXPECT_TRUE(job.Stopped());
  // A job added or woken after the stop is over before it began.
  auto late = scheduler->Every(ctx_, 1ms, [&](const Context&) { waiting.Add(); });
  late.Wake();
  EXPECT_TRUE(late.Stopped());
  EXPECT_EQ(waiting.Value(), after);
}

TEST_F(SchedulerTest, JobsThatWaitDoNotHoldUpTheOthers) {
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 2, .networkWorkers = 2})};
  Count blocked;
  auto block = [&](const Context& ctx) {
    blocked.Add();
    ctx.WaitFor(1h);
  };
  // Every network worker is taken by a wait on the service, and one local worker by a long disk wait.
  auto n1 = scheduler.Every(ctx_, 1h, block, {.lane = Lane::Network});
  auto n2 = scheduler.Every(ctx_, 1h, block, {.lane = Lane::Network});
  auto l1 = scheduler.Every(ctx_, 1h, block);
  ASSERT_TRUE(blocked.ReachesAtLeast(3));
  Count quick;
  auto q = scheduler.Every(ctx_, 1ms, [&](const Context&) { quick.Add(); });
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(quick.ReachesAtLeast(i)) << i;
    Quiesce(scheduler, Lane::Local, 1);  // the one local worker that is not blocked
    clock_.Advance(scheduler, 1ms);
  }
}

// However many uploads wait on a slow link, they wait on workers of their own: status checks and exports keep
// theirs, and the uploads never take more than their lane's bound.
TEST_F(SchedulerTest, UploadsWaitOnALaneOfTheirOwnWithinItsBound) {
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 1, .networkWorkers = 1, .uploadWorkers = 2})};
  // Declared before the jobs' handles, which end the jobs when they go: a run may still be counting then.
  Count uploading, checks, refreshes;
  auto upload = [&](const Context& ctx) {
    uploading.Add();
    ctx.WaitFor(1h);
  };
  std::vector<JobHandle> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(scheduler.Every(ctx_, 1h, upload, {.lane = Lane::Upload}));
  ASSERT_TRUE(uploading.ReachesAtLeast(2));
  jobs.push_back(scheduler.Every(ctx_, 1ms, [&](const Context&) { checks.Add(); }, {.lane = Lane::Network}));
  jobs.push_back(scheduler.Every(ctx_, 1ms, [&](const Context&) { refreshes.Add(); }));
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(checks.ReachesAtLeast(i) && refreshes.ReachesAtLeast(i)) << i;
    Quiesce(scheduler, Lane::Local, 1);
    Quiesce(scheduler, Lane::Network, 1);
    clock_.Advance(scheduler, 1ms);
  }
  EXPECT_EQ(uploading.Value(), 2) << "the third upload waits for a worker of its lane";
}

// The jobs of one folder share a group: while one of them hangs in the folder's file system the others wait
// aside without a worker, so the folder holds one worker and the other jobs keep the rest; they run in turn once
// it returns, each once however often it was woken meanwhile, and one cancelled meanwhile never runs.
TEST_F(SchedulerTest, AGroupRunsOneJobAtATimeAndHoldsOneWorker) {
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 2, .networkWorkers = 1})};
  nolvo::testing::Gate hung;
  std::atomic<int> inGroup{0}, mostInGroup{0};
  Count hangs, others, cancelledRuns;
  Count runsOf[2];
  auto enter = [&] {
    const int now = ++inGroup;
    mostInGroup = std::max(mostInGroup.load(), now);
  };
  auto hanging = scheduler.Every(
      ctx_, 1h,
      [&](const Context&) {
        enter();
        hangs.Add();
        hung.Wait();
        --inGroup;
      },
      {.group = "folder /share"});
  ASSERT_TRUE(hangs.ReachesAtLeast(1));
  std::vector<JobHandle> waiting;
  for (const Lane lane : {Lane::Local, Lane::Network}) {
    waiting.push_back(scheduler.Every(
        ctx_, 1h,
        [&, lane](const Context&) {
          enter();
          runsOf[lane == Lane::Local ? 0 : 1].Add();
          --inGroup;
        },
        {.lane = lane, .group = "folder /share"}));
  }
  auto cancelled = scheduler.Every(ctx_, 1h, [&](const Context&) { cancelledRuns.Add(); }, {.group = "folder /share"});
  auto other = scheduler.Every(ctx_, 1ms, [&](const Context&) { others.Add(); });
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(others.ReachesAtLeast(i)) << "the folder's jobs took every local worker";
    Quiesce(scheduler, Lane::Local, 1);
    clock_.Advance(scheduler, 1ms);
  }
  for (int i = 0; i < 5; ++i) {
    for (const auto& job : waiting) job.Wake();
  }
  cancelled.Cancel();
  Quiesce(scheduler, Lane::Local, 1);
  Quiesce(scheduler, Lane::Network, 1);
  EXPECT_EQ(runsOf[0].Value() + runsOf[1].Value(), 0) << "a job ran beside its group's hung one";

  hung.Open();
  EXPECT_TRUE(runsOf[0].ReachesAtLeast(1) && runsOf[1].ReachesAtLeast(1));
  Quiesce(scheduler, Lane::Local, 2);
  Quiesce(scheduler, Lane::Network, 1);
  EXPECT_EQ(runsOf[0].Value(), 1);
  EXPECT_EQ(runsOf[1].Value(), 1);
  EXPECT_EQ(mostInGroup, 1);
  EXPECT_EQ(cancelledRuns.Value(), 0);
}

TEST_F(SchedulerTest, TheWorkersDoNotGrowWithTheNumberOfJobs) {
  // A sanitizer's helper thread starts with the process's first thread: counted before, not as a worker.
  std::thread([] {}).join();
  const std::size_t before = ThreadsOfThisProcess();
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 3, .networkWorkers = 2})};
  Count runs;
  std::atomic<std::size_t> most{0};
  std::vector<JobHandle> jobs;
  for (int i = 0; i < 1000; ++i) {
    jobs.push_back(scheduler.Every(ctx_, 2ms,
                                   [&](const Context&) {
                                     runs.Add();
                                     if (runs.Value() % 100 == 0) most = std::max(most.load(), ThreadsOfThisProcess());
                                   },
                                   {.lane = i % 2 ? Lane::Local : Lane::Network}));
  }
  for (int round = 1; round <= 5; ++round) {
    ASSERT_TRUE(runs.ReachesAtLeast(1000 * round)) << round;
    Quiesce(scheduler, Lane::Local, 3);
    Quiesce(scheduler, Lane::Network, 2);
    clock_.Advance(scheduler, 2ms);
  }
  EXPECT_LE(most, before + 3 + 2);
  scheduler.Stop();
}

TEST_F(SchedulerTest, AFailingRunIsLoggedAndTheJobKeepsItsPace) {
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 1})};
  Count runs;
  auto job = scheduler.Every(ctx_, 1ms, [&](const Context&) {
    runs.Add();
    throw std::runtime_error("disk on fire");
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(runs.ReachesAtLeast(i));
    RunProbe(scheduler);
    clock_.Advance(scheduler, 1ms);
  }
  job.Cancel();
  EXPECT_TRUE(core_->Contains("disk on fire"));

  // A paced job whose run fails keeps the pause its last good run chose.
  Count paced;
  auto pacedJob = scheduler.Paced(ctx_, [&](const Context&) -> std::chrono::nanoseconds {
    paced.Add();
    if (paced.Value() > 1) throw std::runtime_error("again");
    return 1ms;
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(paced.ReachesAtLeast(i));
    RunProbe(scheduler);
    clock_.Advance(scheduler, 1ms);
  }
}

TEST_F(SchedulerTest, CancellingTheParentContextEndsTheRunsWait) {
  Scheduler scheduler{logging::Logger(core_), Options()};
  Count started, ended;
  auto job = scheduler.Every(ctx_, 1h, [&](const Context& ctx) {
    started.Add();
    ctx.WaitFor(1h);
    ended.Add();
  });
  ASSERT_TRUE(started.ReachesAtLeast(1));
  ctx_.Cancel();
  EXPECT_TRUE(ended.ReachesAtLeast(1));
  EXPECT_TRUE(job.Stopped());
}

// ---- Batches ------------------------------------------------------------------------------------------------

TEST_F(SchedulerTest, ABatchRunsEveryItemOnceWithAtMostSoManyAtOnceAlsoOnTheCallersThread) {
  Scheduler scheduler{logging::Logger(core_), Options({.networkWorkers = 4})};
  std::mutex mu;
  std::multiset<std::size_t> ran;
  std::set<std::thread::id> threads;
  std::atomic<int> running{0}, most{0};
  nolvo::testing::Gate overlap;  // the first items wait until three run side by side
  scheduler.RunBatch(ctx_, Lane::Network, 40, 3, [&](std::size_t i) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    if (now == 3) overlap.Open();
    if (i < 3) overlap.Wait();
    {
      std::lock_guard lock(mu);
      ran.insert(i);
      threads.insert(std::this_thread::get_id());
    }
    --running;
  });
  // RunBatch has returned: every item has run to its end.
  EXPECT_EQ(running.load(), 0);
  ASSERT_EQ(ran.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(ran.count(i), 1u) << i;
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
}

// A batch started by a job whose lane has no free worker (every worker runs a batch of its own) does not wait
// for one: the caller runs its items itself.
TEST_F(SchedulerTest, BatchesOfJobsThatTakeEveryWorkerStillFinish) {
  Scheduler scheduler{logging::Logger(core_), Options({.networkWorkers = 2})};
  Count finished;
  nolvo::testing::Gate bothStarted;
  std::atomic<int> started{0};
  std::vector<JobHandle> jobs;
  for (int j = 0; j < 2; ++j) {
    jobs.push_back(scheduler.Every(
        ctx_, 1h,
        [&](const Context& ctx) {
          if (++started == 2) bothStarted.Open();
          bothStarted.Wait();
          std::atomic<int> items{0};
          scheduler.RunBatch(ctx, Lane::Network, 10, 4, [&](std::size_t) { ++items; });
          if (items == 10) finished.Add();
        },
        {.lane = Lane::Network}));
  }
  EXPECT_TRUE(finished.ReachesAtLeast(2));
}

TEST_F(SchedulerTest, ACancelledBatchLeavesItsItemsUnrunAndAFailingItemEndsOnlyItself) {
  Scheduler scheduler{logging::Logger(core_), Options({.localWorkers = 2})};
  Context batchCtx = Context::WithCancel(ctx_);
  std::atomic<int> ran{0};
  scheduler.RunBatch(batchCtx, Lane::Local, 10, 1, [&](std::size_t i) {
    ++ran;
    if (i == 2) batchCtx.Cancel();
  });
  EXPECT_EQ(ran.load(), 3);

  std::mutex mu;
  std::set<std::size_t> done;
  scheduler.RunBatch(ctx_, Lane::Local, 5, 2, [&](std::size_t i) {
    if (i == 1) throw std::runtime_error("unreadable file");
    std::lock_guard lock(mu);
    done.insert(i);
  });
  EXPECT_EQ(done, (std::set<std::size_t>{0, 2, 3, 4}));
  EXPECT_TRUE(core_->Contains("unreadable file"));
}

}  // namespace
}  // namespace nolvo
