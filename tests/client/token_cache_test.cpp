/*
 * Checks a cache that stands in front of a token service: when a stored token is still used, what
 * happens after failures, and how simultaneous callers are handled. A scripted retriever numbers
 * its calls and records overlaps, while a settable clock moves time without waiting. The later
 * checks use real threads and a retriever that blocks until its context ends, to show that
 * requests run one at a time and that a caller can leave the queue without disturbing the others.
 */
#include "auth/token_cache.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "support/test_support.h"

namespace nolvo::auth {
namespace {

using namespace std::chrono_literals;

// Answers each fetch with the next scripted outcome and notes how many fetches overlapped.
class ScriptedRetriever : public TokenRetriever {
 public:
  // Called with the number of the fetch, starting at 1, so a script can let a chosen call fail or
  // throw.
  std::function<Result<AccessToken>(int n)> answer;

  Result<AccessToken> RetrieveToken(const Context&, std::string_view clientId, std::string_view clientSecret) override {
    const int inFlight = ++inFlight_;
    maxInFlight = std::max(maxInFlight.load(), inFlight);
    const int n = ++calls;
    lastCredentials = std::string(clientId) + ":" + std::string(clientSecret);
    std::this_thread::sleep_for(5ms);  // a slow service widens the window for overlapping fetches
    // The count goes down before the script runs, because the script may throw and would otherwise
    // leave this fetch counted as running.
    --inFlight_;
    return answer(n);
  }

  std::atomic<int> calls{0};
  std::atomic<int> maxInFlight{0};
  std::string lastCredentials;

 private:
  std::atomic<int> inFlight_{0};
};

const Context kNever = Context::Background();

// Time that moves when a test sets it. Func hands out a function that refers to this object, so
// the object must outlive the cache that uses it.
struct Clock {
  Time now = Time::FromUnix(1'700'000'000, 0, 0);
  nolvo::Clock Func() {
    return [this] { return now; };
  }
};

// The token expires after 3600 s. At 3540 s exactly 60 s remain and it is still used; at 3541 s 59
// s remain and a second fetch follows.
TEST(TokenCache, FetchesOnceAndAnswersFromTheCacheUntilTheLastMinute) {
  Clock clock;
  auto retriever = std::make_shared<ScriptedRetriever>();
  retriever->answer = [&](int n) {
    return AccessToken{"token-" + std::to_string(n), clock.now.Add(3600s)};
  };
  TokenCache cache(retriever, clock.Func());

  EXPECT_EQ(cache.RetrieveToken(kNever, "id", "secret")->TokenString, "token-1");
  EXPECT_EQ(retriever->lastCredentials, "id:secret");
  clock.now = clock.now.Add(3540s);  // exactly one minute left: still fresh
  EXPECT_EQ(cache.RetrieveToken(kNever, "id", "secret")->TokenString, "token-1");
  clock.now = clock.now.Add(1s);
  EXPECT_EQ(cache.RetrieveToken(kNever, "id", "secret")->TokenString, "token-2");
  EXPECT_EQ(retriever->calls, 2);
}

// The token lives 120 s, so after 61 s only 59 s remain and call 2 is made, which fails. The next
// request makes call 3 instead of repeating the stored failure.
TEST(TokenCache, AFailureLeavesTheCachedTokenAndIsNotCached) {
  Clock clock;
  auto retriever = std::make_shared<ScriptedRetriever>();
  retriever->answer = [&](int n) -> Result<AccessToken> {
    if (n == 2) return Fail("token service down");
    return AccessToken{"token-" + std::to_string(n), clock.now.Add(120s)};
  };
  TokenCache cache(retriever, clock.Func());

  ASSERT_TRUE(cache.RetrieveToken(kNever, "id", "s").has_value());
  clock.now = clock.now.Add(61s);  // stale
  auto failed = cache.RetrieveToken(kNever, "id", "s");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "token service down");
  EXPECT_EQ(cache.RetrieveToken(kNever, "id", "s")->TokenString, "token-3");
}

// Failures are not shared, so eight callers need eight fetches. Each refusal carries its call
// number, and the set would hold fewer than 8 texts if two callers got the same one.
TEST(TokenCache, ConcurrentCallersAreServedOneAtATimeEachWithItsOwnAnswer) {
  auto retriever = std::make_shared<ScriptedRetriever>();
  retriever->answer = [](int n) -> Result<AccessToken> { return Fail("refusal {}", n); };
  TokenCache cache(retriever);

  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 8; ++i) {
    callers.push_back(std::async(std::launch::async, [&] { return cache.RetrieveToken(kNever, "id", "s").error().Text(); }));
  }
  std::set<std::string> answers;
  for (auto& c : callers) answers.insert(c.get());

  EXPECT_EQ(retriever->calls, 8);
  EXPECT_EQ(retriever->maxInFlight, 1);
  EXPECT_EQ(answers.size(), 8u);  // nobody received another caller's answer
}

// The callers that find a fetch under way must be answered with the token it brought. Had each one
// fetched in its turn, higher numbers than token-1 would appear.
TEST(TokenCache, ConcurrentCallersWithAnEmptyCacheCauseOneFetch) {
  auto retriever = std::make_shared<ScriptedRetriever>();
  retriever->answer = [](int n) { return AccessToken{"token-" + std::to_string(n), Time::Now().Add(3600s)}; };
  TokenCache cache(retriever);

  std::vector<std::future<std::string>> callers;
  for (int i = 0; i < 10; ++i) {
    callers.push_back(
        std::async(std::launch::async, [&] { return cache.RetrieveToken(kNever, "id", "s")->TokenString; }));
  }
  for (auto& c : callers) EXPECT_EQ(c.get(), "token-1");
  EXPECT_EQ(retriever->calls, 1);
}

// The exception reaches the caller, and the turn it held must be given up on that way out too, or
// the next caller would wait without end.
TEST(TokenCache, AThrowingFetchDoesNotBlockTheCallersBehindIt) {
  auto retriever = std::make_shared<ScriptedRetriever>();
  retriever->answer = [](int n) -> Result<AccessToken> {
    if (n == 1) throw std::runtime_error("unexpected");
    return AccessToken{"token-2", Time::Now().Add(3600s)};
  };
  TokenCache cache(retriever);
  EXPECT_THROW((void)cache.RetrieveToken(kNever, "id", "s"), std::runtime_error);

  auto next = std::async(std::launch::async, [&] { return cache.RetrieveToken(kNever, "id", "s"); });
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(next.get()->TokenString, "token-2");
}

// A token service that never answers: each request waits until its context ends.
class SilentRetriever : public TokenRetriever {
 public:
  // The two counters stand before and after the wait, so a test can tell a request that has begun
  // from one that has finished.
  Result<AccessToken> RetrieveToken(const Context& ctx, std::string_view, std::string_view) override {
    ++started;
    ctx.Wait();
    ++ended;
    return Fail(ctx.Err());
  }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

TEST(TokenCache, CallersGiveUpWithTheirContextAndTheRequestEndsWithItsCaller) {
  auto retriever = std::make_shared<SilentRetriever>();
  TokenCache cache(retriever);
  const Context first = Context::WithCancel(Context::Background());
  const Context queued = Context::WithCancel(Context::Background());

  auto fetching = std::async(std::launch::async, [&] { return cache.RetrieveToken(first, "id", "s"); });
  // The second caller may start only once the first request is running; otherwise it could be the
  // one that fetches instead of the one that queues.
  ASSERT_TRUE(testing::WaitFor([&] { return retriever->started == 1; }));
  auto waiting = std::async(std::launch::async, [&] { return cache.RetrieveToken(queued, "id", "s"); });

  // The caller behind the silent request leaves as soon as its own context ends; the request goes on.
  queued.Cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(waiting.get().error(), ErrContextCanceled));
  // Cancelling the queued caller must not touch the request, which belongs to the first caller.
  EXPECT_EQ(retriever->ended, 0);

  // The request ends with the only caller waiting for it.
  first.Cancel();
  ASSERT_EQ(fetching.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(fetching.get().error(), ErrContextCanceled));
  EXPECT_EQ(retriever->ended, 1);

  // The turn of the caller that left is skipped: a new caller gets its own request at once.
  const Context later = Context::WithCancel(Context::Background());
  auto next = std::async(std::launch::async, [&] { return cache.RetrieveToken(later, "id", "s"); });
  // A second start shows that neither the cancelled request nor the abandoned place in the queue
  // still blocks the way.
  ASSERT_TRUE(testing::WaitFor([&] { return retriever->started == 2; }));
  later.Cancel();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);

  // A caller that arrives already cancelled sends nothing.
  EXPECT_TRUE(Is(cache.RetrieveToken(later, "id", "s").error(), ErrContextCanceled));
  EXPECT_EQ(retriever->started, 2);
}

}  // namespace
}  // namespace nolvo::auth
