/*
 * Checks when a path still leads to the folder that was first bound there, and when that folder
 * counts as away. A FolderIdentity binds on its first successful check, and later checks compare
 * what is found at the path with that binding. The comparison is tested alone on made-up marks,
 * the tables of file systems on files in a temporary folder, and the whole on a real FUSE share
 * that is unmounted, dropped and mounted again. The share tests are skipped where FUSE cannot be
 * mounted.
 */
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

// Gives the error's text, or an empty string when the folder is there. It is not a pure query: a
// successful check of an unbound identity binds it, so the order of these calls matters.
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
  // A file at the path passes a plain existence test, so the check has to look at the type too.
  // The file must go before create_directory below can succeed.
  nolvo::testing::WriteFile(folder, "a file now");
  EXPECT_EQ(Why(identity), "stat " + folder.string() + ": not a directory");
  stdfs::remove(folder);
  stdfs::create_directory(folder);
  EXPECT_EQ(Why(identity), "") << "deleted and made again by the user";
}

TEST(FolderIdentityTest, TheRuleTable) {
  // Major number 0 is what Linux gives file systems without a block device, such as FUSE and
  // tmpfs. The minor is handed out at mount time, so 51 and 77 can be the same share before and
  // after a remount.
  const dev_t disk = ::makedev(8, 1), otherDisk = ::makedev(8, 2), anonymous = ::makedev(0, 51),
              nextAnonymous = ::makedev(0, 77);
  constexpr long kExt4 = 0xEF53, kFuse = 0x65735546, kTmpfs = 0x01021994;
  struct Case {
    const char* name;
    FolderMark bound, seen;
    bool away;
  };
  // A changed device alone does not decide. From 51 to 77 with the FUSE magic on both sides is a
  // remount and accepted; the same change with a tmpfs magic is away. Between real disks, 8:1 to
  // 8:2 is away. Losing the mount point flag means away, while gaining it does not.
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

// Before it is bound, a folder that the table of file systems names as a mount point (or that lies below one) is
// not taken while nothing is mounted there: a share not yet mounted at the start is no folder to bind.
TEST(FolderIdentityTest, AnUnmountedMountPointOfTheTableIsNotBound) {
  TempDir dir;
  const stdfs::path nas = dir.path() / "nas", scans = nas / "scans", other = dir.path() / "other";
  stdfs::create_directories(scans);
  stdfs::create_directories(other);
  const MountTables tables{(dir.path() / "fstab").string(), (dir.path() / "mounts").string()};
  // The root stands in both files, so nas is the only mount point named here with nothing mounted
  // on it.
  nolvo::testing::WriteFile(tables.fstab, "# a comment\n/dev/sda1 / ext4 defaults 0 1\nuser@nas:/scans " +
                                              nas.string() + " fuse.sshfs noauto 0 0\n");
  nolvo::testing::WriteFile(tables.mounted, "/dev/sda1 / ext4 rw 0 0\n");
  EXPECT_EQ(UnmountedMountPointOf(nas.string(), tables), nas.string());
  EXPECT_EQ(UnmountedMountPointOf(scans.string(), tables), nas.string());
  EXPECT_EQ(UnmountedMountPointOf(other.string(), tables), std::nullopt) << "no entry above it";
  // The match goes by whole path components: this path starts with the text of nas but does not
  // lie below it.
  EXPECT_EQ(UnmountedMountPointOf(nas.string() + "-not", tables), std::nullopt) << "a name that only starts alike";

  // The scans folder exists on disk, so only the table can tell that it is not yet the share's.
  // Binding it now would tie the identity to the wrong file system.
  FolderIdentity identity(scans.string(), tables);
  EXPECT_EQ(Why(identity), "the folder '" + scans.string() + "' is not mounted: " + tables.fstab + " names '" +
                               nas.string() + "' as a mount point, and nothing is mounted there");
  EXPECT_FALSE(identity.Bound());

  // The same identity succeeds once the list of mounts has changed, so a refusal is not
  // remembered.
  nolvo::testing::WriteFile(tables.mounted, "/dev/sda1 / ext4 rw 0 0\nuser@nas:/scans " + nas.string() +
                                                " fuse.sshfs rw 0 0\n");
  EXPECT_EQ(Why(identity), "");
  EXPECT_TRUE(identity.Bound());
  const MountTables unreadable{tables.fstab, (dir.path() / "none").string()};
  EXPECT_EQ(UnmountedMountPointOf(nas.string(), unreadable), std::nullopt) << "nothing known: taken as found";
}

class FolderIdentityShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(backing_ / "scans");
    stdfs::create_directories(mountPoint_);
    share_ = std::make_unique<TestShare>(backing_, mountPoint_, dir_.path());
    if (!share_->Mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";
  }
  // The order of these members matters: the two paths are built from dir_, and share_, declared
  // last, is destroyed before the folder it is mounted in.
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

  // The two fail differently: the mount point itself still exists as an empty folder and is told
  // by its lost mount, while scans lived only in the share and is gone.
  share_->UnmountLazily();
  EXPECT_EQ(Why(root), "the folder '" + mountPoint_.string() + "' is not mounted: only its bare mount point is there");
  EXPECT_EQ(Why(inside), "stat " + (mountPoint_ / "scans").string() + ": no such file or directory");
  // Something makes the folder again in the bare mount point: it is not the share's.
  stdfs::create_directory(mountPoint_ / "scans");
  EXPECT_EQ(Why(inside), "the folder '" + (mountPoint_ / "scans").string() +
                             "' is on another file system than the folder that was bound");
  EXPECT_NE(Why(root), "") << "the bare mount point is still no share";

  // The mount covers the scans folder made underneath, so the path leads to the share's own folder
  // again and both old bindings hold.
  ASSERT_TRUE(share_->Mount());
  EXPECT_EQ(Why(root), "");
  EXPECT_EQ(Why(inside), "");
}

TEST_F(FolderIdentityShareTest, AShareOfTheTableThatIsNotMountedYetIsAwayUntilItIs) {
  // SetUp has mounted the share, so it is taken down first to let the identity start from the bare
  // mount point.
  share_->UnmountLazily();
  const MountTables tables{(dir_.path() / "fstab").string()};
  nolvo::testing::WriteFile(tables.fstab, "backing " + mountPoint_.string() + " fuse.test-fs noauto 0 0\n");
  FolderIdentity root(mountPoint_.string(), tables);
  EXPECT_NE(Why(root), "") << "the bare mount point is not bound";
  ASSERT_TRUE(share_->Mount());
  EXPECT_EQ(Why(root), "");
  share_->UnmountLazily();
  EXPECT_EQ(Why(root), "the folder '" + mountPoint_.string() + "' is not mounted: only its bare mount point is there");
}

TEST_F(FolderIdentityShareTest, ADeadShareIsAway) {
  FolderIdentity root(mountPoint_.string());
  ASSERT_EQ(Why(root), "");
  share_->Drop();
  // The kernel still answers for the root of a dead FUSE mount; its file system does not.
  EXPECT_EQ(Why(root), "statfs " + mountPoint_.string() + ": transport endpoint is not connected");
  // The binding made before the share died outlives the failed check, so the new mount is accepted
  // without binding again.
  ASSERT_TRUE(share_->Mount());
  EXPECT_EQ(Why(root), "");
}

}  // namespace
}  // namespace nolvo::fs
