/*
 * Checks that a task state string leads to the right subfolder and that files move between the top
 * of a trigger folder and its subfolders without loss. The state tests are pure look-ups; the rest
 * work on real files in a temporary directory, so they see what rename and lstat do. Tests of
 * Move, MoveFile, Adopt and SendBack also meet taken names, for which the FreeName tests set out
 * the numbering rules: start at 2, keep the extension, stay within 255 bytes, and stop with an
 * error when a look-up fails or the numbers run out.
 */
#include "triggers/trigger_folder.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>
#include <fstream>

#include <fmt/format.h>

#include "logging/memory_core.h"
#include "support/permission_checks.h"
#include "support/test_support.h"

namespace nolvo::triggers {
namespace {

namespace stdfs = std::filesystem;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

// One row of the state table. `outcome` is empty for a stage that is not final; `recorded` is a
// separate column because the two can differ: a completed task has an outcome place but no
// recorded one, and a task in progress has it the other way round.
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
  // Being final and having an outcome place must agree, so a new final stage needs an outcome
  // place as well.
  EXPECT_EQ(IsFinal(c.stage), c.outcome.has_value());
  EXPECT_EQ(RecordedPlace(c.stage), c.recorded);
}

// Bare "pending" is a stage of its own, while the two "pending:..." strings count as in progress,
// so matching by the prefix "pending" would break these rows. Unlisted text, the empty string
// included, gives Unknown with no place at all.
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
  // Built from `dir_`, so it has to stay declared after it: members are initialised in order of
  // declaration.
  TriggerFolder folder_{dir_.str()};
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
};

TEST_F(TriggerFolderTest, PathsOfAFileInEachPlace) {
  EXPECT_EQ(TriggerFolder::Holding("/w/in/a.pdf").Root(), "/w/in");
  EXPECT_EQ(TriggerFolder::Holding("/a.pdf").Root(), "/");
  // A bare file name has no directory part; the root is then "." and not an empty path.
  EXPECT_EQ(TriggerFolder::Holding("a.pdf").Root(), ".");
  const TriggerFolder in("/w/in");
  EXPECT_EQ(in.PathOf(Place::Top, "a.pdf"), "/w/in/a.pdf");
  EXPECT_EQ(in.PathOf(Place::Processing, "a.pdf"), "/w/in/processing/a.pdf");
  EXPECT_EQ(in.PathOf(Place::Canceled), "/w/in/canceled");
  EXPECT_EQ(in.PathOf(Place::TimedOut), "/w/in/timed-out");
}

TEST_F(TriggerFolderTest, CreatesOnlyMissingSubfolders) {
  // This also makes "failed" exist before the call, which leaves four of the five subfolders to
  // create.
  WriteFile(dir_ / "failed" / "kept.pdf", "old");
  auto created = folder_.CreateSubfolders(logging::Logger(core_), "t");
  ASSERT_TRUE(created);
  // The Result itself says whether the call succeeded; the bool inside says whether at least one
  // subfolder was made.
  EXPECT_TRUE(*created);
  for (const char* sub : {"processing", "completed", "failed", "canceled", "timed-out"}) {
    EXPECT_TRUE(stdfs::is_directory(dir_ / sub)) << sub;
  }
  EXPECT_EQ(ReadFile(dir_ / "failed" / "kept.pdf"), "old");
  EXPECT_EQ(core_->Entries().size(), 4u) << "one line per created folder";

  // With all five present the call still succeeds, but reports false because nothing was missing.
  created = folder_.CreateSubfolders(logging::Logger(core_), "t");
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
}

// Two agents started at the same instant on a new folder both find a subfolder missing and both make it: the
// one that comes second finds it made, which is what it wanted.
TEST_F(TriggerFolderTest, SubfoldersMadeByAnotherCreatorMeanwhileAreNoError) {
  // The collision depends on timing, so one round could miss it. Each round takes a new folder,
  // since one that already has its subfolders leaves nothing to compete for.
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const TriggerFolder fresh((dir_ / std::to_string(round)).string());
    stdfs::create_directory(fresh.Root());
    // Holds both threads until the second arrives, so that the two calls start as close together
    // as possible.
    std::barrier together(2);
    // Each thread writes only its own element and both are read after the join, so no lock is
    // needed. The initial false is just a placeholder.
    Result<bool> results[2] = {false, false};
    std::thread other([&] {
      together.arrive_and_wait();
      results[1] = fresh.CreateSubfolders(logging::Logger(core_), "t");
    });
    together.arrive_and_wait();
    results[0] = fresh.CreateSubfolders(logging::Logger(core_), "t");
    other.join();
    // Asserted only after the join: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole process.
    for (const Result<bool>& result : results) {
      ASSERT_TRUE(result) << "round " << round << ": " << result.error().Text();
    }
    // Both may be true, as each thread can win the race for different subfolders. Both false is
    // impossible, since the folder began empty.
    EXPECT_TRUE(*results[0] || *results[1]) << "one of them made the subfolders";
    for (const char* sub : {"processing", "completed", "failed", "canceled", "timed-out"}) {
      ASSERT_TRUE(stdfs::is_directory(stdfs::path(fresh.Root()) / sub)) << sub;
    }
  }
}

TEST_F(TriggerFolderTest, MoveCreatesTheTargetAndKeepsTheName) {
  WriteFile(dir_ / "Scan 1.PDF", "bytes");
  // CreateSubfolders has not run here, so Move has to make "processing" itself.
  auto moved = folder_.Move("Scan 1.PDF", Place::Top, Place::Processing);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, (dir_ / "processing" / "Scan 1.PDF").string());
  EXPECT_EQ(ReadFile(dir_ / "processing" / "Scan 1.PDF"), "bytes");

  ASSERT_TRUE(folder_.Move("Scan 1.PDF", Place::Processing, Place::Canceled));
  EXPECT_FALSE(stdfs::exists(dir_ / "processing" / "Scan 1.PDF"));
  EXPECT_EQ(ReadFile(dir_ / "canceled" / "Scan 1.PDF"), "bytes");
}

TEST_F(TriggerFolderTest, MoveErrors) {
  EXPECT_FALSE(folder_.Move("missing.pdf", Place::Top, Place::Processing));
  WriteFile(dir_ / "a.pdf", "x");
  // A regular file takes the name of the subfolder, so the directory can't be made. The failed
  // move must leave the source where it was.
  WriteFile(dir_ / "failed", "a file where the folder should be");
  EXPECT_FALSE(folder_.Move("a.pdf", Place::Top, Place::Failed));
  EXPECT_TRUE(stdfs::exists(dir_ / "a.pdf"));
}

TEST_F(TriggerFolderTest, AdoptRenamesARecordedFileIntoAnExistingSubfolder) {
  // "old" is not one of the subfolders: Adopt takes a full path from anywhere and keeps only the
  // file name.
  WriteFile(dir_ / "old" / "a.pdf", "x");
  stdfs::create_directory(dir_ / "processing");
  ASSERT_TRUE(folder_.Adopt((dir_ / "old" / "a.pdf").string(), Place::Processing));
  EXPECT_EQ(ReadFile(dir_ / "processing" / "a.pdf"), "x");

  auto missing = folder_.Adopt((dir_ / "gone.pdf").string(), Place::Failed);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "rename " + (dir_ / "gone.pdf").string() + ": no such file or directory");
}

}  // namespace
struct FreeNameCase {
  std::vector<std::string> taken;
  std::string name;
  std::string expected;
};

// Only the part after the last dot counts as the extension, so "archive.tar.gz" is numbered before
// ".gz". A leading dot starts no extension, which is why ".hidden" gets its number at the end.
TEST(FreeNameTest, TheNextFreeNameKeepsTheExtension) {
  const std::vector<FreeNameCase> cases = {
      {{}, "hello.txt", "hello.txt"},
      {{"hello.txt"}, "hello.txt", "hello (2).txt"},
      {{"hello.txt", "hello (2).txt"}, "hello.txt", "hello (3).txt"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {{"README"}, "README", "README (2)"},
      {{".hidden"}, ".hidden", ".hidden (2)"},
  };
  for (const FreeNameCase& c : cases) {
    TempDir dir;
    for (const std::string& name : c.taken) WriteFile(dir / name, name);
    EXPECT_EQ(TriggerFolder::FreeName(dir.str(), c.name), c.expected) << c.name;
  }
}

// std::string's fill constructor repeats a single char only; this repeats a character of several
// bytes.
std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A numbered name must still be a legal name: 255 bytes at most, cut between characters, extension kept.
TEST(FreeNameTest, ANumberedNameFitsInAFileName) {
  const std::string cjk = "\xe6\x96\x87";  // one character, three bytes
  struct Case {
    const char* what;
    std::string name;
    std::string expected;
  };
  // The suffix " (2)" takes 4 bytes. In the first row 83 * 3 + 4 = 253 bytes would become 257, so
  // one whole character goes: 82 * 3 + 4 + 4 = 254. In the last row the extension with its dot
  // takes 254 bytes, so no stem would fit beside the suffix; the name is cut at its end as if it
  // had no extension: 251 + 4 = 255.
  const std::vector<Case> cases = {
      {"83 characters and .pdf", Repeat(cjk, 83) + ".pdf", Repeat(cjk, 82) + " (2).pdf"},
      {"255 ASCII bytes", std::string(251, 'a') + ".txt", std::string(247, 'a') + " (2).txt"},
      {"no extension", std::string(255, 'b'), std::string(251, 'b') + " (2)"},
      {"an extension that leaves no room", "a." + std::string(253, 'e'), "a." + std::string(249, 'e') + " (2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.name.size(), 255u);
    TempDir dir;
    WriteFile(dir / c.name, "first");
    auto free = TriggerFolder::FreeName(dir.str(), c.name);
    ASSERT_TRUE(free) << free.error().Text();
    EXPECT_EQ(*free, c.expected);
    EXPECT_LE(free->size(), 255u);
    // And a move really files a second file under it.
    WriteFile(dir / "in" / c.name, "second");
    TriggerFolder folder((dir / "in").string());
    // "in" has its own, still empty "completed", so this file keeps its name. The next move of the
    // same name is the one that must be numbered.
    auto moved = folder.MoveFile((dir / "in" / c.name).string(), Place::Completed);
    ASSERT_TRUE(moved) << moved.error().Text();
    WriteFile(dir / "in" / c.name, "third");
    moved = folder.MoveFile((dir / "in" / c.name).string(), Place::Completed);
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_EQ(*moved, (dir / "in" / "completed" / c.expected).string());
    EXPECT_EQ(ReadFile(dir / "in" / "completed" / c.expected), "third");
  }
}

// Only "no such file" means free. A folder that cannot be looked into ends the search with its error instead of
// running through numbers for ever.
TEST(FreeNameTest, ALookUpThatFailsIsAnErrorNotAFreeName) {
  TempDir dir;
  WriteFile(dir / "completed", "a file where the folder should be");
  // With a regular file as the parent, lstat reports "not a directory" instead of "no such file",
  // so the name must not pass for free.
  auto free = TriggerFolder::FreeName((dir / "completed").string(), "e.txt");
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().Text(), "lstat " + (dir / "completed" / "e.txt").string() + ": not a directory");

  nolvo::testing::ScopedPermissionChecks checked;  // root reads any folder otherwise
  // Were the checks not in force, the look-up would succeed and the search would go on to a
  // numbered name.
  ASSERT_TRUE(checked.Effective());
  stdfs::create_directory(dir / "closed");
  WriteFile(dir / "closed" / "e.txt", "x");
  // Comes after the write, because a folder without permissions takes no new file.
  stdfs::permissions(dir / "closed", stdfs::perms::none);
  free = TriggerFolder::FreeName((dir / "closed").string(), "e.txt");
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().Text(), "lstat " + (dir / "closed" / "e.txt").string() + ": permission denied");
}

TEST(FreeNameTest, TheSearchIsBounded) {
  TempDir dir;
  WriteFile(dir / "e.txt", "x");
  // Fills each number from 2 up to and including the limit; a single gap would be returned as a
  // free name. The 9999 in the expected text is written out, not derived from the constant.
  for (unsigned n = 2; n <= TriggerFolder::kMaxNameNumber; ++n) {
    std::ofstream(dir / fmt::format("e ({}).txt", n)).put('x');
  }
  auto free = TriggerFolder::FreeName(dir.str(), "e.txt");
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().Text(),
            fmt::format("no free name for 'e.txt' in '{}': 'e.txt' and 9999 numbered names are taken", dir.str()));
}

// Every move into a subfolder where the name is taken keeps both files.
TEST_F(TriggerFolderTest, AMoveNeverReplacesAFile) {
  ASSERT_TRUE(folder_.CreateSubfolders(logging::Logger(core_), "t"));
  WriteFile(dir_ / "processing" / "a.pdf", "first");
  WriteFile(dir_ / "a.pdf", "second");
  auto moved = folder_.Move("a.pdf", Place::Top, Place::Processing);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, (dir_ / "processing" / "a (2).pdf").string());
  EXPECT_EQ(ReadFile(dir_ / "processing" / "a.pdf"), "first");
  EXPECT_EQ(ReadFile(dir_ / "processing" / "a (2).pdf"), "second");

  WriteFile(dir_ / "completed" / "a (2).pdf", "old");
  // Uses the path that Move returned, since the file no longer has the name it was asked to move
  // under.
  auto filed = folder_.MoveFile(*moved, Place::Completed);
  ASSERT_TRUE(filed);
  // An existing number is not counted up: "a (2)" is a stem like any other and gets its own
  // suffix.
  EXPECT_EQ(*filed, (dir_ / "completed" / "a (2) (2).pdf").string());
  EXPECT_EQ(ReadFile(dir_ / "completed" / "a (2).pdf"), "old");

  // The layout migration's move too.
  WriteFile(dir_ / "b.txt", "new");
  WriteFile(dir_ / "failed" / "b.txt", "kept");
  auto adopted = folder_.Adopt((dir_ / "b.txt").string(), Place::Failed);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(*adopted, (dir_ / "failed" / "b (2).txt").string());
  EXPECT_EQ(ReadFile(dir_ / "failed" / "b.txt"), "kept");
}

TEST_F(TriggerFolderTest, TheOwningFolderOfARecordedFileInASubfolderOrAtTheTop) {
  // Neither file exists here, so the answer can't depend on finding it. A known subfolder name is
  // stepped over to reach the folder above; a file at the top belongs to the directory it is in.
  EXPECT_EQ(TriggerFolder::Owning((dir_ / "processing" / "a (2).pdf").string()).Root(), dir_.str());
  EXPECT_EQ(TriggerFolder::Owning((dir_ / "a.pdf").string()).Root(), dir_.str());
}

TEST_F(TriggerFolderTest, SendingAFileBackPutsItAtTheTopAndClearsItsRecord) {
  ASSERT_TRUE(folder_.CreateSubfolders(logging::Logger(core_), "t"));
  WriteFile(dir_ / "completed" / "a.pdf", "done");
  WriteFile(dir_ / "a.pdf", "a newer one");
  domain::FileTaskState record;
  record.File = (dir_ / "completed" / "a.pdf").string();
  record.TaskState = "completed";
  std::vector<std::string> cleared;
  // The callback stands in for the record store and notes each path it is asked to clear.
  auto back = folder_.SendBack(record, [&](const std::string& path) {
    cleared.push_back(path);
    return Ok();
  });
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, (dir_ / "a (2).pdf").string());
  EXPECT_EQ(ReadFile(dir_ / "a (2).pdf"), "done");
  EXPECT_EQ(ReadFile(dir_ / "a.pdf"), "a newer one");
  EXPECT_FALSE(stdfs::exists(dir_ / "completed" / "a.pdf"));
  // Called exactly once, with the recorded path and not the new one at the top.
  EXPECT_EQ(cleared, std::vector<std::string>{record.File});

  // A file that is gone keeps its record.
  cleared.clear();
  // The first call has moved the file away while `record` still names the old path. The move must
  // therefore fail before the callback runs, or the record would be lost.
  EXPECT_FALSE(folder_.SendBack(record, [&](const std::string& path) {
    cleared.push_back(path);
    return Ok();
  }));
  EXPECT_TRUE(cleared.empty());
}

}  // namespace nolvo::triggers
