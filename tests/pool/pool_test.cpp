#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "support/test_support.h"

namespace nolvo::pool {
namespace {

using nolvo::testing::WaitFor;

// Jobs that block until the test lets them finish, recording which ones have started.
class GatedJobs {
 public:
  ProcessorFunc Process() {
    return [this](const std::string& name, const ResultQueue& results) {
      {
        std::lock_guard lock(mu_);
        started_.insert(name);
      }
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_.contains(name); });
      }
      results->Send(JobResult{.Filename = name});
    };
  }
  void Release(const std::string& name) {
    {
      std::lock_guard lock(mu_);
      released_.insert(name);
    }
    cv_.notify_all();
  }
  bool Started(const std::string& name) {
    std::lock_guard lock(mu_);
    return started_.contains(name);
  }
  std::size_t StartedCount() {
    std::lock_guard lock(mu_);
    return started_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> started_, released_;
};

TEST(PoolTest, RunsAtMostWorkersJobsAtOnceInSubmissionOrder) {
  auto ctx = Context::WithCancel(Context::Background());
  GatedJobs gate;
  auto results = std::make_shared<Channel<JobResult>>(10);
  {
    Pool pool(ctx, 2);
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(pool.Jobs().Send(Job{name, gate.Process(), results}));
    }
    ASSERT_TRUE(WaitFor([&] { return gate.Started("a") && gate.Started("b"); }));
    // The third job must wait for a free slot; give the dispatcher a chance to misbehave first.
    EXPECT_FALSE(WaitFor([&] { return gate.Started("c"); }, std::chrono::milliseconds(100)));

    gate.Release("b");
    ASSERT_TRUE(WaitFor([&] { return gate.Started("c"); }));
    gate.Release("a");
    gate.Release("c");
    std::set<std::string> done;
    for (int i = 0; i < 3; ++i) done.insert(results->Receive()->Filename);
    EXPECT_EQ(done, (std::set<std::string>{"a", "b", "c"}));
  }
}

TEST(PoolTest, CancellingWhileWaitingForASlotDropsTheJobAndEndsTheDispatcher) {
  auto ctx = Context::WithCancel(Context::Background());
  GatedJobs gate;
  auto results = std::make_shared<Channel<JobResult>>(10);
  Pool pool(ctx, 1);
  ASSERT_TRUE(pool.Jobs().Send(Job{"first", gate.Process(), results}));
  ASSERT_TRUE(WaitFor([&] { return gate.Started("first"); }));
  // With one worker the queue holds nothing, so this send returns once the dispatcher holds the job and waits
  // for the busy slot.
  ASSERT_TRUE(pool.Jobs().Send(Job{"second", gate.Process(), results}));

  ctx.Cancel();
  gate.Release("first");
  gate.Release("second");
  EXPECT_EQ(results->Receive()->Filename, "first");  // a running worker completes
  // The dispatcher has ended: a later job is never taken.
  auto third = std::thread([&] { pool.Jobs().Send(Job{"third", gate.Process(), results}); });
  EXPECT_FALSE(WaitFor([&] { return gate.StartedCount() > 1; }, std::chrono::milliseconds(100)));
  pool.Jobs().Close();
  third.join();
  EXPECT_FALSE(gate.Started("second"));
  EXPECT_FALSE(gate.Started("third"));
}

TEST(PoolTest, QueueBuffersWorkersMinusOneJobs) {
  auto ctx = Context::WithCancel(Context::Background());
  GatedJobs gate;
  auto results = std::make_shared<Channel<JobResult>>(20);
  Pool pool(ctx, 3);
  // Three run, one more is held by the dispatcher waiting for a slot, two wait in the queue.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.Jobs().Send(Job{std::to_string(i), gate.Process(), results}));
  ASSERT_TRUE(WaitFor([&] { return gate.StartedCount() == 3 && pool.Jobs().Size() == 2; }));
  std::atomic<bool> seventhSent = false;
  std::thread seventh([&] { seventhSent = pool.Jobs().Send(Job{"6", gate.Process(), results}); });
  EXPECT_FALSE(WaitFor([&] { return seventhSent.load(); }, std::chrono::milliseconds(100)));
  for (int i = 0; i < 7; ++i) gate.Release(std::to_string(i));
  seventh.join();
  EXPECT_TRUE(seventhSent);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(results->Receive().has_value());
}

TEST(PoolTest, RunAllRunsEveryItemOnceWithAtMostWorkersAtOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  Pool pool(ctx, 3);
  std::mutex mu;
  std::multiset<std::size_t> ran;
  std::atomic<int> running = 0, most = 0;
  RunAll(pool, 40, [&](std::size_t i) {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // long enough for the jobs to overlap
    {
      std::lock_guard lock(mu);
      ran.insert(i);
    }
    --running;
  });
  // RunAll has returned: every item has run to its end.
  EXPECT_EQ(running.load(), 0);
  ASSERT_EQ(ran.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(ran.count(i), 1u) << i;
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2) << "the items ran one after another";
}

// A pool that stops while items wait for a slot must not leave RunAll (or a later submitter) waiting for ever.
TEST(PoolTest, RunAllReturnsWhenThePoolStopsAndLeavesTheWaitingItemsUnrun) {
  auto ctx = Context::WithCancel(Context::Background());
  Pool pool(ctx, 2);
  nolvo::testing::Gate gate;
  std::atomic<int> ran = 0;
  std::thread caller([&] {
    RunAll(pool, 10, [&](std::size_t) {
      gate.Wait();
      ++ran;
    });
  });
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 2; }));
  ctx.Cancel();
  gate.Open();
  caller.join();
  EXPECT_EQ(ran.load(), 2) << "only the two running items finish";
  // The stopped pool runs nothing more, and a later RunAll on it returns instead of waiting for ever.
  RunAll(pool, 5, [&](std::size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace nolvo::pool
