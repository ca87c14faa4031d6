#include "triggers/placement.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace nolvo::triggers {
namespace {

namespace stdfs = std::filesystem;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

// The agent files every file; a folder of the older layout keeps its pending, completed and unknown files where
// they were found.
TEST(PlaceForTest, EachRuleReadsTheStateItsOwnWay) {
  struct Case {
    const char* state;
    std::optional<Place> agent;
    std::optional<Place> olderLayout;
  };
  const Case cases[] = {
      {"pending", Place::Top, std::nullopt},
      {"running", Place::Processing, Place::Processing},
      {"pending:complete_client_action", Place::Processing, Place::Processing},
      {"completed", Place::Completed, std::nullopt},
      {"failed", Place::Failed, Place::Failed},
      {"cancelled", Place::Canceled, Place::Canceled},
      {"timed-out", Place::TimedOut, Place::TimedOut},
      {"unknown", Place::Top, std::nullopt},
      {"", Place::Top, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceFor(c.state, FilingRule::Agent), c.agent) << c.state;
    EXPECT_EQ(PlaceFor(c.state, FilingRule::OlderLayout), c.olderLayout) << c.state;
  }
}

class PlacementTest : public ::testing::Test {
 protected:
  domain::FileTaskState Record(const stdfs::path& file, const char* state) const {
    domain::FileTaskState record;
    record.File = file.string();
    record.TaskState = state;
    return record;
  }
  std::size_t Entries(const char* sub) const {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir_ / sub), stdfs::directory_iterator()));
  }

  TempDir dir_;
  TriggerFolder folder_{dir_.str()};
};

TEST_F(PlacementTest, TheFileIsWhereItsRecordOrAnOlderVersionPutIt) {
  WriteFile(dir_ / "processing" / "a (2).pdf", "filed");
  const auto recorded = Record(dir_ / "processing" / "a (2).pdf", "running");
  EXPECT_EQ(Placement::Of(folder_, recorded, "completed", FilingRule::Agent).From(), recorded.File);

  // An older version kept the path at the top while it moved the file into the subfolder of its state.
  WriteFile(dir_ / "canceled" / "b.pdf", "filed");
  EXPECT_EQ(Placement::Of(folder_, Record(dir_ / "b.pdf", "cancelled"), "cancelled", FilingRule::OlderLayout).From(),
            (dir_ / "canceled" / "b.pdf").string());

  // Found nowhere: the recorded path names it, so that a failed move says which file its record lost.
  EXPECT_EQ(Placement::Of(folder_, Record(dir_ / "c.pdf", "running"), "failed", FilingRule::Agent).From(),
            (dir_ / "c.pdf").string());
}

// A file in the folder of its place stays as it is, whatever else is there; one elsewhere is brought there
// under a free name.
TEST_F(PlacementTest, AFileInItsPlaceStaysAndAnotherIsBroughtThereReplacingNothing) {
  struct Case {
    const char* sub;  // where the file lies ("" for the top)
    const char* state;
    FilingRule rule;
    const char* expectedSub;  // nullptr when it stays
  };
  const Case cases[] = {
      {"failed", "failed", FilingRule::OlderLayout, nullptr},
      {"processing", "running", FilingRule::OlderLayout, nullptr},
      {"completed", "completed", FilingRule::Agent, nullptr},
      {"processing", "queued", FilingRule::Agent, nullptr},
      {"", "pending", FilingRule::Agent, nullptr},
      {"", "completed", FilingRule::OlderLayout, nullptr},
      {"processing", "completed", FilingRule::OlderLayout, nullptr},
      {"", "timed-out", FilingRule::OlderLayout, "timed-out"},
      {"processing", "cancelled", FilingRule::Agent, "canceled"},
      {"processing", "pending", FilingRule::Agent, ""},
      {"failed", "running", FilingRule::Agent, "processing"},
  };
  for (const char* sub : {"processing", "completed", "failed", "canceled", "timed-out"}) {
    stdfs::create_directories(dir_ / sub);
  }
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = std::to_string(++n) + ".pdf";
    SCOPED_TRACE(std::string(c.sub) + "/" + name + " " + c.state);
    const stdfs::path file = dir_ / c.sub / name;
    WriteFile(file, "mine");
    // The same name taken where the file goes, and beside the file where it is.
    const stdfs::path taken = dir_ / (c.expectedSub ? c.expectedSub : c.sub) / (std::to_string(n) + " (2).pdf");
    if (c.expectedSub) WriteFile(dir_ / c.expectedSub / name, "another");

    const Placement placement = Placement::Of(folder_, Record(file, c.state), c.state, c.rule);
    auto brought = placement.Bring();
    ASSERT_TRUE(brought) << brought.error().Text();

    if (c.expectedSub == nullptr) {
      EXPECT_FALSE(placement.To());
      EXPECT_FALSE(*brought);
      EXPECT_EQ(ReadFile(file), "mine");
      EXPECT_FALSE(stdfs::exists(taken)) << "no second name";
      continue;
    }
    ASSERT_TRUE(*brought);
    EXPECT_EQ(**brought, taken.string());
    EXPECT_EQ(ReadFile(taken), "mine");
    EXPECT_EQ(ReadFile(dir_ / c.expectedSub / name), "another");
    EXPECT_FALSE(stdfs::exists(file));
  }
}

// The migration runs right after it made the subfolders, and a folder that is a bare mount point must not get
// them by a move; the agent makes the one it misses.
TEST_F(PlacementTest, OnlyTheAgentMakesAMissingSubfolder) {
  WriteFile(dir_ / "a.pdf", "a");
  auto adopted = Placement::Of(folder_, Record(dir_ / "a.pdf", "failed"), "failed", FilingRule::OlderLayout).Bring();
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().Text(), "rename " + (dir_ / "a.pdf").string() + ": no such file or directory");
  EXPECT_FALSE(stdfs::exists(dir_ / "failed"));

  auto filed = Placement::Of(folder_, Record(dir_ / "a.pdf", "running"), "failed", FilingRule::Agent).Bring();
  ASSERT_TRUE(filed) << filed.error().Text();
  EXPECT_EQ(*filed, (dir_ / "failed" / "a.pdf").string());
  EXPECT_EQ(Entries("failed"), 1u);
}

}  // namespace
}  // namespace nolvo::triggers
