/*
 * Checks the project list cache against a scripted source and a clock moved by hand. A test queues
 * answers in the fake lister, asks the cache, moves the clock and reads the lister's call count,
 * which tells a cached answer from a new fetch. The fixture's clock moves only through Advance, so
 * expiry needs no sleeping. The last two tests use real threads: in one, callers share a single
 * fetch; in the other, a caller waiting behind a hanging fetch is canceled.
 */
#include "services/projects_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "support/test_support.h"

namespace nolvo::services {
namespace {

using namespace std::chrono_literals;

std::vector<domain::Project> Projects(std::initializer_list<const char*> ids) {
  std::vector<domain::Project> list;
  for (const char* id : ids) list.push_back(domain::Project{id, std::string("Project ") + id, {}, {}});
  return list;
}

// Answers from a queue of prepared results and counts the calls.
class FakeLister {
 public:
  void Then(Result<std::vector<domain::Project>> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  Result<std::vector<domain::Project>> List(const Context&) {
    std::lock_guard lock(mu_);
    ++calls;
    // With nothing queued the answer is one project, "default"; an empty list has to be queued on
    // purpose.
    if (answers_.empty()) return Projects({"default"});
    auto answer = answers_.front();
    // The last answer stays in the queue and repeats: after "old", an error and "new" are queued,
    // the third call and later ones get "new".
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  std::atomic<int> calls = 0;

 private:
  std::mutex mu_;
  std::deque<Result<std::vector<domain::Project>>> answers_;
};

class ProjectsCacheTest : public ::testing::Test {
 protected:
  ProjectsCacheTest() {
    ProjectsCacheOptions options;
    options.clock = [this] { return now_.load(); };
    cache_ = std::make_unique<ProjectsCache>([this](const Context& ctx) { return lister_.List(ctx); }, options);
  }
  void Advance(std::chrono::steady_clock::duration d) { now_ = now_.load() + d; }

  FakeLister lister_;
  // Declared before cache_, and so destroyed after it, because the cache's clock reads it through
  // the fixture.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point(1000h)};
  std::unique_ptr<ProjectsCache> cache_;
  Context ctx_ = Context::Background();
};

TEST_F(ProjectsCacheTest, AnswersFromTheCopyForTenSeconds) {
  lister_.Then(Projects({"a"}));
  ASSERT_EQ(cache_->List(ctx_)->size(), 1u);
  Advance(5s);
  ASSERT_TRUE(cache_->List(ctx_).has_value());
  Advance(5s);
  ASSERT_TRUE(cache_->List(ctx_).has_value());
  EXPECT_EQ(lister_.calls, 1) << "exactly ten seconds is not yet expired";

  // Now 11 s after the fetch. The reads at 5 s and 10 s did not extend the life of the copy, or
  // this call would still be answered from it.
  Advance(1s);
  ASSERT_TRUE(cache_->List(ctx_).has_value());
  EXPECT_EQ(lister_.calls, 2);
}

TEST_F(ProjectsCacheTest, FailedFirstFetchIsReturnedAndRetried) {
  const Error down("service unavailable");
  lister_.Then(std::unexpected(down));
  lister_.Then(Projects({"a"}));

  auto first = cache_->List(ctx_);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().SameIdentity(down));
  // The clock has not moved, so this call shows that a failure is not kept for ten seconds as a
  // list is.
  auto second = cache_->List(ctx_);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(lister_.calls, 2);
}

TEST_F(ProjectsCacheTest, FailedRefillIsNotHiddenByTheStaleList) {
  const Error down("service unavailable");
  lister_.Then(Projects({"old"}));
  lister_.Then(std::unexpected(down));
  lister_.Then(Projects({"new"}));
  ASSERT_TRUE(cache_->List(ctx_).has_value());

  Advance(11s);
  auto refill = cache_->List(ctx_);
  ASSERT_FALSE(refill.has_value());
  EXPECT_TRUE(refill.error().SameIdentity(down));
  auto next = cache_->List(ctx_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->front().ID, "new");
  EXPECT_EQ(lister_.calls, 3);
}

TEST_F(ProjectsCacheTest, GetProjectWithIdMatchesExactly) {
  // The exact match stands second, so a search that ignored case would stop at "abc".
  lister_.Then(Projects({"abc", "Abc", "abc"}));
  auto got = cache_->GetProjectWithId(ctx_, "Abc");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, "Abc");

  auto missing = cache_->GetProjectWithId(ctx_, "ABC");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrProjectNotFound));
  EXPECT_EQ(missing.error().Text(), "Project not found");
  EXPECT_EQ(lister_.calls, 1);
}

TEST_F(ProjectsCacheTest, AnEmptyListIsCachedLikeAnyOther) {
  lister_.Then(Projects({}));
  EXPECT_TRUE(Is(cache_->GetProjectWithId(ctx_, "a").error(), ErrProjectNotFound));
  EXPECT_TRUE(cache_->List(ctx_)->empty());
  EXPECT_EQ(lister_.calls, 1);
}

TEST_F(ProjectsCacheTest, ConcurrentCallersFetchOnceAndSeeWholeLists) {
  lister_.Then(Projects({"a", "b", "c"}));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) EXPECT_EQ(cache_->List(ctx_)->size(), 3u);
    });
  }
  // Joins the threads, so all 400 calls are done before the count is read.
  threads.clear();
  EXPECT_EQ(lister_.calls, 1);
}

TEST_F(ProjectsCacheTest, ACallerWaitingBehindASlowFetchLeavesWithItsContext) {
  // The first caller's fetch hangs until its own context ends.
  std::atomic<int> started = 0;
  ProjectsCache cache([&](const Context& ctx) -> Result<std::vector<domain::Project>> {
    ++started;
    ctx.Wait();
    return Fail(ctx.Err());
  });
  const Context first = Context::WithCancel(Context::Background());
  const Context second = Context::WithCancel(Context::Background());
  std::jthread fetching([&] { EXPECT_TRUE(Is(cache.List(first).error(), ErrContextCanceled)); });
  // The second caller starts only once the first is inside the fetch; otherwise it could become
  // the fetching caller itself.
  ASSERT_TRUE(nolvo::testing::WaitFor([&] { return started == 1; }));

  std::atomic<bool> gaveUp = false;
  std::jthread waiting([&] {
    EXPECT_TRUE(Is(cache.List(second).error(), ErrContextCanceled));
    gaveUp = true;
  });
  // The cancel may land before or after the second thread reaches List; ErrContextCanceled is
  // expected either way.
  second.Cancel();
  EXPECT_TRUE(nolvo::testing::WaitFor([&] { return gaveUp.load(); })) << "the waiting caller stayed behind the fetch";
  EXPECT_EQ(started, 1);
  // Ends the Wait inside the fetch, without which joining the fetching thread at the end of the
  // scope would hang.
  first.Cancel();
}

}  // namespace
}  // namespace nolvo::services
