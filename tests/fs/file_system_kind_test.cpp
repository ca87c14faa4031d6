/*
 * Checks how a magic number from statfs becomes a file system kind, and how that kind is found for
 * a real path. The first test feeds numbers straight in, so it needs no mounts. The second mounts
 * a tmpfs and a FUSE share and asks by path, and is skipped where either mount fails.
 */
#include "fs/file_system_kind.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fs/os_error.h"
#include "support/test_share.h"
#include "support/test_support.h"
#include "support/tmpfs_mount.h"

namespace nolvo::fs {
namespace {

TEST(FileSystemKindTest, LocalDisksGiveNoticesAndSharesCacheAttributes) {
  struct Case {
    long magic;
    std::string_view name;
    bool reliableNotices;
    bool cachesAttributes;
  };
  // The two cifs rows differ where long has 64 bits: 0xFF534D42 is 4283649346 as it stands, but
  // -11317950 once it has gone through int. A number that is not known gets the cautious answer:
  // no reliable notices, and cached attributes.
  const Case cases[] = {
      {0xEF53, "ext4", true, false},
      {0x01021994, "tmpfs", true, false},
      {0x794C7630, "overlayfs", true, false},
      {0x65735546, "fuse", false, true},
      {0x6969, "nfs", false, true},
      {0xFF534D42, "cifs", false, true},
      // statfs's f_type is a signed long: a magic with the top bit set must still be found.
      {static_cast<long>(static_cast<int>(0xFF534D42)), "cifs", false, true},
      {0x12345678, "unknown", false, true},
  };
  for (const auto& c : cases) {
    const auto kind = KindOfFileSystem(c.magic);
    EXPECT_EQ(kind.name, c.name) << std::hex << c.magic;
    EXPECT_EQ(kind.reliableNotices, c.reliableNotices) << c.name;
    EXPECT_EQ(kind.cachesAttributes, c.cachesAttributes) << c.name;
  }
}

TEST(FileSystemKindTest, TellsARealTmpfsFromAFuseShare) {
  testing::TempDir dir;
  const auto local = dir.path() / "local";
  const auto backing = dir.path() / "backing";
  const auto share = dir.path() / "share";
  for (const auto& p : {local, backing, share}) std::filesystem::create_directories(p);
  testing::ScopedTmpfs tmpfs(local.string(), 1 << 20);
  if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  testing::TestShare fuse(backing, share, dir.path());
  if (!fuse.Mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";

  auto onTmpfs = FileSystemKindOf(local.string());
  ASSERT_TRUE(onTmpfs) << onTmpfs.error().Text();
  EXPECT_EQ(onTmpfs->name, "tmpfs");
  auto onShare = FileSystemKindOf(share.string());
  ASSERT_TRUE(onShare) << onShare.error().Text();
  EXPECT_EQ(onShare->name, "fuse");
  EXPECT_TRUE(onShare->cachesAttributes);

  // A missing path must come back as an error that IsNotExist recognizes, not as the kind
  // "unknown".
  auto missing = FileSystemKindOf((dir.path() / "nowhere").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace nolvo::fs
