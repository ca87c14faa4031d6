/*
 * Checks that a record added straight to the store, with no discovery involved, wakes the task
 * creators registered with a watch. One test counts wakes through plain callbacks, the other runs
 * a real creator up to its upload. Both have the watch look every 5 ms and pace themselves by the
 * fake store's count of generation reads, which proves that looks took place where a sleep would
 * not.
 */
#include "triggers/pending_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes.h"
#include "logging/memory_core.h"
#include "support/test_scheduler.h"
#include "support/test_support.h"
#include "triggers/task_creator.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::WaitFor;
using testing::FakeEvents;
using testing::FakeFileStates;
using testing::FakeTriggerDependencies;
using testing::FakeUploader;

class PendingWatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFileStates> store_ = std::make_shared<FakeFileStates>();
  FakeTriggerDependencies deps_{store_, std::make_shared<FakeEvents>(), std::make_shared<FakeUploader>()};
  Context ctx_ = Context::WithCancel(Context::Background());
};

TEST_F(PendingWatchTest, WakesEveryCreatorWhenARecordBecamePendingAndNoOneAfterTheyLeft) {
  PendingWatch watch(deps_, nolvo::testing::SharedScheduler(), ctx_, 5ms);
  std::atomic<int> first{0}, second{0};
  auto one = watch.Add([&] { ++first; });
  auto two = watch.Add([&] { ++second; });
  const auto someLooks = [&] {
    // With 10 reads so far, this waits for the 14th, so a look already under way at the call is
    // not the only one counted.
    const int reads = store_->generationReads.load();
    return WaitFor([&] { return store_->generationReads.load() > reads + 3; });
  };
  ASSERT_TRUE(store_->AddPending("/in/late.txt", testing::kTriggerId));
  ASSERT_TRUE(WaitFor([&] { return first >= 1 && second >= 1; }));
  // Lets a wake still on its way land before the counts are taken as the baseline.
  ASSERT_TRUE(someLooks());
  const int firstWakes = first, secondWakes = second;
  ASSERT_TRUE(someLooks());
  EXPECT_EQ(first, firstWakes) << "woken while nothing changed";

  two.reset();
  ASSERT_TRUE(store_->AddPending("/in/later.txt", testing::kTriggerId));
  EXPECT_TRUE(WaitFor([&] { return first == firstWakes + 1; }));
  // The first creator's wake alone does not prove the second was passed over; further looks give a
  // wrong wake time to show.
  ASSERT_TRUE(someLooks());
  EXPECT_EQ(second, secondWakes) << "woken after it left";
}

// The creator's own pace is an hour here: only the watch can bring it a record that no discovery recorded.
TEST_F(PendingWatchTest, AWatchedCreatorTakesARecordThatBecamePendingWithoutDiscovery) {
  nolvo::testing::TempDir dir;
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  FakeTriggerDependencies deps{store_, std::make_shared<FakeEvents>(), uploader};
  PendingWatch watch(deps, nolvo::testing::SharedScheduler(), ctx_, 5ms);
  TaskCreator creator(deps, deps, logging::Logger(std::make_shared<logging::MemoryCore>()),
                      std::make_shared<SharedTrigger>(testing::MakeTrigger(dir.str())),
                      std::make_shared<UnmovableFiles>(), {.interval = 1h, .pendingWatch = &watch});
  auto job = creator.Start(nolvo::testing::SharedScheduler(), ctx_);
  // Lets the start go by, so that the record arrives as a change.
  ASSERT_TRUE(WaitFor([&] { return store_->generationReads.load() > 2; }));
  const std::string late = (dir.path() / "late.txt").string();
  // The file must exist before its record, as a creator marks a pending record without a file
  // failed.
  nolvo::testing::WriteFile(dir.path() / "late.txt", "late");
  ASSERT_TRUE(store_->AddPending(late, testing::kTriggerId));
  EXPECT_TRUE(WaitFor([&] { return uploader->CountFor(late) == 1; }));
  ctx_.Cancel();
  job.Cancel();
}

}  // namespace
}  // namespace nolvo::triggers
