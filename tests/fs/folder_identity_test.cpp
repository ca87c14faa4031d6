#include "fs/folder_identity.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <filesystem>

#include "support/test_share.h"
#include "support/test_support.h"

namespace nolvo::fs {
namespace {

namespace stdfs = std::filesystem;
using nolvo::testing::TempDir;
using nolvo::testing::TestShare;

std::string Why(FolderIdentity& identity) {
  auto checked = identity.Check();
  return checked ? "" : checked.error().Text();
}

TEST(FolderIdentityTest, APlainFolderMadeAgainIsTheFolderAndAMissingOneIsAway) {
  TempDir dir;
  const stdfs::path folder = dir.path() / "in";
  FolderIdentity identity(folder.string());
  EXPECT_EQ(Why(identity), "stat " + folder.string() + ": no such file or directory");
  EXPECT_FALSE(identity.Bound()) << "nothing to bind yet";

  stdfs::create_directory(folder);
  EXPECT_EQ(Why(identity), "");
  EXPECT_TRUE(identity.Bound());
  const auto first = MarkOf(folder.string());
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->mountPoint);

  stdfs::remove(folder);
  EXPECT_EQ(Why(identity), "stat " + folder.string() + ": no such file or directory");
  nolvo::testing::WriteFile(folder, "a file now");
  EXPECT_EQ(Why(identity), "stat " + folder.string() + ": not a directory");
  stdfs::remove(folder);
  stdfs::create_directory(folder);
  EXPECT_EQ(Why(identity), "") << "deleted and made again by the user";
}

TEST(FolderIdentityTest, TheRuleTable) {
  const dev_t disk = ::makedev(8, 1), otherDisk = ::makedev(8, 2), anonymous = ::makedev(0, 51),
              nextAnonymous = ::makedev(0, 77);
  constexpr long kExt4 = 0xEF53, kFuse = 0x65735546, kTmpfs = 0x01021994;
  struct Case {
    const char* name;
    FolderMark bound, seen;
    bool away;
  };
  const Case cases[] = {
      {"same folder", {disk, 10, false, kExt4}, {disk, 10, false, kExt4}, false},
      {"made again on the same disk", {disk, 10, false, kExt4}, {disk, 11, false, kExt4}, false},
      {"made again on another disk", {disk, 10, false, kExt4}, {otherDisk, 11, false, kExt4}, true},
      {"share's folder after a remount", {anonymous, 10, false, kFuse}, {nextAnonymous, 10, false, kFuse}, false},
      {"share's folder made on the disk below", {anonymous, 10, false, kFuse}, {disk, 12, false, kExt4}, true},
      {"share's folder made on a tmpfs", {anonymous, 10, false, kFuse}, {nextAnonymous, 12, false, kTmpfs}, true},
      {"mount point still mounted", {anonymous, 1, true, kFuse}, {anonymous, 1, true, kFuse}, false},
      {"mount point mounted again", {anonymous, 1, true, kFuse}, {nextAnonymous, 1, true, kFuse}, false},
      {"bare mount point", {anonymous, 1, true, kFuse}, {disk, 40, false, kExt4}, true},
      {"a share mounted on a plain folder since", {disk, 40, false, kExt4}, {anonymous, 1, true, kFuse}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WhyAway(c.bound, c.seen).has_value(), c.away) << c.name;
  }
}

class FolderIdentityShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(backing_ / "scans");
    stdfs::create_directories(mountPoint_);
    share_ = std::make_unique<TestShare>(backing_, mountPoint_, dir_.path());
    if (!share_->Mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";
  }
  TempDir dir_;
  stdfs::path backing_ = dir_.path() / "backing";
  stdfs::path mountPoint_ = dir_.path() / "share";
  std::unique_ptr<TestShare> share_;
};

TEST_F(FolderIdentityShareTest, TheShareUnmountedIsAwayUntilItIsMountedAgain) {
  FolderIdentity root(mountPoint_.string()), inside((mountPoint_ / "scans").string());
  ASSERT_EQ(Why(root), "");
  ASSERT_EQ(Why(inside), "");
  EXPECT_TRUE(MarkOf(mountPoint_.string())->mountPoint);

  share_->UnmountLazily();
  EXPECT_EQ(Why(root), "the folder '" + mountPoint_.string() + "' is not mounted: only its bare mount point is there");
  EXPECT_EQ(Why(inside), "stat " + (mountPoint_ / "scans").string() + ": no such file or directory");
  // Something makes the folder again in the bare mount point: it is not the share's.
  stdfs::create_directory(mountPoint_ / "scans");
  EXPECT_EQ(Why(inside), "the folder '" + (mountPoint_ / "scans").string() +
                             "' is on another file system than the folder that was bound");
  EXPECT_NE(Why(root), "") << "the bare mount point is still no share";

  ASSERT_TRUE(share_->Mount());
  EXPECT_EQ(Why(root), "");
  EXPECT_EQ(Why(inside), "");
}

TEST_F(FolderIdentityShareTest, ADeadShareIsAway) {
  FolderIdentity root(mountPoint_.string());
  ASSERT_EQ(Why(root), "");
  share_->Drop();
  // The kernel still answers for the root of a dead FUSE mount; its file system does not.
  EXPECT_EQ(Why(root), "statfs " + mountPoint_.string() + ": transport endpoint is not connected");
  ASSERT_TRUE(share_->Mount());
  EXPECT_EQ(Why(root), "");
}

}  // namespace
}  // namespace nolvo::fs
