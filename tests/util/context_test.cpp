/*
 * Checks how cancellation spreads through a tree of Context handles rooted at Background(): down
 * to descendants, never up or sideways. It also covers the two ways of noticing it, blocking in
 * Wait or WaitFor and registering a callback with OnCancel. The blocking tests wait on a second
 * thread and report through atomics, which the test thread polls before it joins.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/test_support.h"

namespace nolvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellingAParentCancelsEveryDescendant) {
  const Context root = Context::WithCancel(Context::Background());
  const Context child = Context::WithCancel(root);
  const Context grandchild = Context::WithCancel(child);
  const Context sibling = Context::WithCancel(root);
  child.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(root.Cancelled());
  EXPECT_FALSE(sibling.Cancelled());
  root.Cancel();
  EXPECT_TRUE(sibling.Cancelled());
  EXPECT_TRUE(Is(sibling.Err(), ErrContextCanceled));
  EXPECT_EQ(sibling.Err().Text(), "context canceled");
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  const Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  // The child is made after the Cancel call, so notifying existing children is not enough:
  // creation itself has to take over the parent's state.
  EXPECT_TRUE(Context::WithCancel(parent).Cancelled());
}

TEST(ContextTest, BackgroundNeverCancels) {
  const Context bg = Context::Background();
  // Cancel on the background context has no effect, so contexts derived from it afterwards still
  // start uncancelled.
  bg.Cancel();
  EXPECT_FALSE(bg.Cancelled());
  EXPECT_FALSE(Context::WithCancel(bg).Cancelled());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

// A thread still running while the program exits (the service's stop waiter after a failed start) may reach for
// the background context after the statics are destroyed. The child process below does so from an exit handler
// that runs after them; the address sanitizer catches a destroyed context there.
TEST(ContextDeathTest, BackgroundOutlivesTheStaticsAtExit) {
  // The "threadsafe" style starts the test binary anew for the child, so an earlier test cannot
  // already have called Background() there before the exit handler is registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit work runs in reverse order of registration, so a static first built by the Background()
  // call after atexit would be destroyed before the handler runs. The handler's _Exit(0) replaces
  // the 2 passed to std::exit; a 2 means that the handler did not decide the status.
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(Context::Background().Cancelled() ? 1 : 0); });
        EXPECT_FALSE(Context::Background().Cancelled());
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ContextTest, WaitForEndsEarlyOnCancellationFromAnotherThread) {
  const Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> result{false};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    result = ctx.WaitFor(std::chrono::hours(1));
    // Stored after `result`, so once the test thread sees `done`, the result is in place.
    done = true;
  });
  ctx.Cancel();
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }));
  waiter.join();
  EXPECT_TRUE(result.load());
  // The opposite outcome: false means that the time ran out without a cancellation.
  EXPECT_FALSE(Context::WithCancel(Context::Background()).WaitFor(1ms));
}

TEST(ContextTest, WaitReturnsWhenAnAncestorIsCancelled) {
  const Context root = Context::WithCancel(Context::Background());
  // The middle context is a temporary whose handle is gone after this line, yet the link from root
  // to leaf has to survive it.
  const Context leaf = Context::WithCancel(Context::WithCancel(root));
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    leaf.Wait();
    done = true;
  });
  root.Cancel();
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }));
  waiter.join();
}

TEST(ContextTest, OnCancelRunsOnceAndNotAfterTheRegistrationEnds) {
  const Context ctx = Context::WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  // The callback stays registered only as long as the returned object lives, so it must be kept in
  // a variable.
  auto keep = ctx.OnCancel([&] { ++kept; });
  { auto drop = ctx.OnCancel([&] { ++dropped; }); }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  // On an already cancelled context the callback runs during registration, not at some later
  // Cancel.
  auto already = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, MovedRegistrationStaysInForceUntilItsNewOwnerEnds) {
  const Context ctx = Context::WithCancel(Context::Background());
  int calls = 0, other = 0;
  Context::Registration outer;
  {
    auto reg = ctx.OnCancel([&] { ++calls; });
    // The moved-from `reg` is destroyed at the closing brace and must not end the registration
    // that `outer` now owns.
    outer = std::move(reg);
  }
  auto replaced = ctx.OnCancel([&] { ++other; });
  replaced = ctx.OnCancel([&] { ++calls; });  // the first registration of `replaced` ends here
  ctx.Cancel();
  // One call comes through `outer` and one through the second registration of `replaced`.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace nolvo
