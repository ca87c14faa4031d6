/*
 * Checks that a folder opened relative to a root creates what is missing, refuses symbolic links
 * on the way, and then serves as the base for atomic writes. Each test gets a new root inside one
 * temporary folder, plus a second, separate folder that stands for what lies outside the root. The
 * tests open a FolderBeneath first, hand it to WriteFileAtomicallyIn or AtomicFileWriter::CreateIn
 * where they write, and then look at the disk through ordinary paths to see what happened.
 */
#include "fs/beneath.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "fs/atomic_write.h"
#include "support/test_support.h"

namespace nolvo::fs {
namespace {

namespace stdfs = std::filesystem;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

class FolderBeneathTest : public ::testing::Test {
 protected:
  FolderBeneathTest() { stdfs::create_directories(root_); }
  std::size_t Entries(const stdfs::path& folder) {
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
  }

  TempDir dir_;
  TempDir elsewhere_;
  // Must stay below dir_: members are built in declaration order and this initializer uses dir_.
  stdfs::path root_ = dir_ / "out";
};

TEST_F(FolderBeneathTest, CreatesTheMissingFoldersAndWritesThroughTheLastOne) {
  stdfs::create_directories(root_ / "a");
  // `a` exists already, so this one call both enters an existing folder and makes `b` and `c`.
  auto folder = FolderBeneath::Open(root_.string(), "a/b/c", 0755);
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(folder->Path(), (root_ / "a/b/c").string());
  ASSERT_TRUE(WriteFileAtomicallyIn(*folder, "r.json", "{}", 0644));
  EXPECT_EQ(ReadFile(root_ / "a/b/c/r.json"), "{}");
  EXPECT_EQ(Entries(root_ / "a/b/c"), 1u);  // no temporary file left

  // An empty relative path opens the root itself.
  auto top = FolderBeneath::Open(root_.string(), "", 0755);
  ASSERT_TRUE(top);
  ASSERT_TRUE(WriteFileAtomicallyIn(*top, "top.txt", "t", 0644));
  EXPECT_EQ(ReadFile(root_ / "top.txt"), "t");
}

TEST_F(FolderBeneathTest, ALinkOnTheWayIsRefusedAndNothingIsMadeWhereItPoints) {
  // The link is the first element of the path, then the second below a real folder. The error must
  // name the path up to the link, not the whole path asked for.
  for (const char* link : {"docs", "docs/s8"}) {
    SCOPED_TRACE(link);
    stdfs::remove_all(root_);
    // For `docs` the parent is the root, so this also puts back what remove_all has just deleted.
    stdfs::create_directories((root_ / link).parent_path());
    stdfs::create_symlink(elsewhere_.path(), root_ / link);
    auto folder = FolderBeneath::Open(root_.string(), "docs/s8/deeper", 0755);
    ASSERT_FALSE(folder);
    EXPECT_TRUE(Is(folder.error(), ErrLinkOnTheWay));
    EXPECT_EQ(folder.error().Text(),
              fmt::format("'{}' in the folder '{}' is a symbolic link: links are not followed", link, root_.string()));
    // A walk that followed the link would have made `s8/deeper` or `deeper` here.
    EXPECT_EQ(Entries(elsewhere_.path()), 0u);
  }
}

TEST_F(FolderBeneathTest, AFileOnTheWayAndAMissingRootAreErrors) {
  WriteFile(root_ / "docs", "a file");
  auto folder = FolderBeneath::Open(root_.string(), "docs/s8", 0755);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), fmt::format("'docs' in the folder '{}' is not a folder", root_.string()));

  auto gone = FolderBeneath::Open((dir_ / "gone").string(), "a", 0755);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsFolderUnavailable(gone.error()));
  // Unlike the folders below it, a missing root is reported and not created.
  EXPECT_FALSE(stdfs::exists(dir_ / "gone"));
}

TEST_F(FolderBeneathTest, ALinkAtTheFileNameIsReplacedNotWrittenThrough) {
  WriteFile(elsewhere_ / "target", "private");
  stdfs::create_symlink(elsewhere_ / "target", root_ / "r.json");
  auto folder = FolderBeneath::Open(root_.string(), "", 0755);
  ASSERT_TRUE(folder);
  auto writer = AtomicFileWriter::CreateIn(*folder, "r.json", 0644);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->Write("new"));
  ASSERT_TRUE((*writer)->Commit());
  // The commit replaces the link entry itself, so the link's target keeps its content.
  EXPECT_FALSE(stdfs::is_symlink(root_ / "r.json"));
  EXPECT_EQ(ReadFile(root_ / "r.json"), "new");
  EXPECT_EQ(ReadFile(elsewhere_ / "target"), "private");
}

TEST_F(FolderBeneathTest, TheTemporaryNameIsShortWhateverTheTarget) {
  auto folder = FolderBeneath::Open(root_.string(), "", 0755);
  ASSERT_TRUE(folder);
  // 255 bytes is the usual limit for one file name on Linux, so a temporary name made by adding to
  // the target's name would not fit.
  const std::string longest(255, 'n');
  auto writer = AtomicFileWriter::CreateIn(*folder, longest, 0644);
  ASSERT_TRUE(writer) << writer.error().Text();
  for (const auto& entry : stdfs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename().string().size(), 19u) << entry.path();
  }
  ASSERT_TRUE((*writer)->Commit());
  EXPECT_TRUE(stdfs::exists(root_ / longest));

  // A writer dropped without its commit leaves nothing.
  {
    auto dropped = AtomicFileWriter::CreateIn(*folder, "other", 0644);
    ASSERT_TRUE(dropped);
  }
  // The one entry is the committed long name.
  EXPECT_EQ(Entries(root_), 1u);
  // The target must be a single name, since a separator would lead into another folder.
  EXPECT_FALSE(AtomicFileWriter::CreateIn(*folder, "a/b", 0644));
}

}  // namespace
}  // namespace nolvo::fs
