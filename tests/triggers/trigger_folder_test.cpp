#include "triggers/trigger_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "logging/memory_core.h"
#include "support/test_support.h"

namespace nolvo::triggers {
namespace {

namespace stdfs = std::filesystem;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

struct StageCase {
  const char* stored;
  TaskStage stage;
  std::optional<Place> outcome;
  std::optional<Place> recorded;
};

class TaskStageTest : public ::testing::TestWithParam<StageCase> {};

// The service writes "cancelled" while the folder is "canceled"; "canceled" from the service is no known state.
TEST_P(TaskStageTest, StoredStateDecidesThePlace) {
  const StageCase& c = GetParam();
  EXPECT_EQ(StageOf(c.stored), c.stage);
  EXPECT_EQ(OutcomePlace(c.stage), c.outcome);
  EXPECT_EQ(IsFinal(c.stage), c.outcome.has_value());
  EXPECT_EQ(RecordedPlace(c.stage), c.recorded);
}

INSTANTIATE_TEST_SUITE_P(
    States, TaskStageTest,
    ::testing::Values(StageCase{"pending", TaskStage::Pending, std::nullopt, std::nullopt},
                      StageCase{"running", TaskStage::InProgress, std::nullopt, Place::Processing},
                      StageCase{"queued", TaskStage::InProgress, std::nullopt, Place::Processing},
                      StageCase{"not-started", TaskStage::InProgress, std::nullopt, Place::Processing},
                      StageCase{"pending:start_client_action", TaskStage::InProgress, std::nullopt, Place::Processing},
                      StageCase{"pending:complete_client_action", TaskStage::InProgress, std::nullopt,
                                Place::Processing},
                      StageCase{"completed", TaskStage::Completed, Place::Completed, std::nullopt},
                      StageCase{"failed", TaskStage::Failed, Place::Failed, Place::Failed},
                      StageCase{"cancelled", TaskStage::Cancelled, Place::Canceled, Place::Canceled},
                      StageCase{"timed-out", TaskStage::TimedOut, Place::TimedOut, Place::TimedOut},
                      StageCase{"canceled", TaskStage::Unknown, std::nullopt, std::nullopt},
                      StageCase{"", TaskStage::Unknown, std::nullopt, std::nullopt}));

class TriggerFolderTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TriggerFolder folder_{dir_.str()};
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
};

TEST_F(TriggerFolderTest, PathsOfAFileInEachPlace) {
  EXPECT_EQ(TriggerFolder::Holding("/w/in/a.pdf").Root(), "/w/in");
  EXPECT_EQ(TriggerFolder::Holding("/a.pdf").Root(), "/");
  EXPECT_EQ(TriggerFolder::Holding("a.pdf").Root(), ".");
  const TriggerFolder in("/w/in");
  EXPECT_EQ(in.PathOf(Place::Top, "a.pdf"), "/w/in/a.pdf");
  EXPECT_EQ(in.PathOf(Place::Processing, "a.pdf"), "/w/in/processing/a.pdf");
  EXPECT_EQ(in.PathOf(Place::Canceled), "/w/in/canceled");
  EXPECT_EQ(in.PathOf(Place::TimedOut), "/w/in/timed-out");
}

TEST_F(TriggerFolderTest, CreatesOnlyMissingSubfolders) {
  WriteFile(dir_ / "failed" / "kept.pdf", "old");
  auto created = folder_.CreateSubfolders(logging::Logger(core_), "t");
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  for (const char* sub : {"processing", "completed", "failed", "canceled", "timed-out"}) {
    EXPECT_TRUE(stdfs::is_directory(dir_ / sub)) << sub;
  }
  EXPECT_EQ(ReadFile(dir_ / "failed" / "kept.pdf"), "old");
  EXPECT_EQ(core_->Entries().size(), 4u) << "one line per created folder";

  created = folder_.CreateSubfolders(logging::Logger(core_), "t");
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
}

TEST_F(TriggerFolderTest, MoveCreatesTheTargetAndKeepsTheName) {
  WriteFile(dir_ / "Scan 1.PDF", "bytes");
  auto moved = folder_.Move("Scan 1.PDF", Place::Top, Place::Processing);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, (dir_ / "processing").string());
  EXPECT_EQ(ReadFile(dir_ / "processing" / "Scan 1.PDF"), "bytes");

  ASSERT_TRUE(folder_.Move("Scan 1.PDF", Place::Processing, Place::Canceled));
  EXPECT_FALSE(stdfs::exists(dir_ / "processing" / "Scan 1.PDF"));
  EXPECT_EQ(ReadFile(dir_ / "canceled" / "Scan 1.PDF"), "bytes");
}

TEST_F(TriggerFolderTest, MoveErrors) {
  EXPECT_FALSE(folder_.Move("missing.pdf", Place::Top, Place::Processing));
  WriteFile(dir_ / "a.pdf", "x");
  WriteFile(dir_ / "failed", "a file where the folder should be");
  EXPECT_FALSE(folder_.Move("a.pdf", Place::Top, Place::Failed));
  EXPECT_TRUE(stdfs::exists(dir_ / "a.pdf"));
}

TEST_F(TriggerFolderTest, AdoptRenamesARecordedFileIntoAnExistingSubfolder) {
  WriteFile(dir_ / "old" / "a.pdf", "x");
  stdfs::create_directory(dir_ / "processing");
  ASSERT_TRUE(folder_.Adopt((dir_ / "old" / "a.pdf").string(), Place::Processing));
  EXPECT_EQ(ReadFile(dir_ / "processing" / "a.pdf"), "x");

  auto missing = folder_.Adopt((dir_ / "gone.pdf").string(), Place::Failed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "rename " + (dir_ / "gone.pdf").string() + ": no such file or directory");
}

}  // namespace
}  // namespace nolvo::triggers
