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
