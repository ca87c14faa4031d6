/*
 * Checks what GetInfo reports for a file on disk, against a direct stat of the same path, and how
 * the extension helpers cut a name.
 */
#include "fs/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fs/os_error.h"
#include "support/test_support.h"

namespace nolvo::fs {
namespace {

using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

TEST(GetInfoTest, NamesAndTimesOfAFile) {
  TempDir dir;
  const std::string path = (dir / "Scan 01.PDF").string();
  WriteFile(path, "%%EOF");
  // An old modification time, so that it differs from the change time that setting it produces.
  const timespec times[2] = {{1600000000, 0}, {1600000000, 250000000}};
  // utimensat takes the access time first and the modification time second; the quarter second
  // shows that nanoseconds are kept.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  auto info = GetInfo(path);

  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->Ext, ".PDF");
  EXPECT_EQ(info->Path, path);
  EXPECT_EQ(info->Name, "Scan 01.PDF");
  EXPECT_EQ(info->Modified, Time::FromUnix(1600000000, 250000000, 0));
  // Created comes from the inode change time, which the utimensat call has just set to the
  // present.
  EXPECT_EQ(info->Created, Time::FromUnix(st.st_ctim.tv_sec, static_cast<std::int32_t>(st.st_ctim.tv_nsec), 0));
  EXPECT_NE(info->Created, info->Modified);
  EXPECT_EQ(info->Created.OffsetSeconds(), LocalOffsetAt(info->Created.UnixSeconds()));
}

TEST(GetInfoTest, MissingFileIsNotFound) {
  TempDir dir;
  auto info = GetInfo((dir / "gone.pdf").string());
  ASSERT_FALSE(info);
  EXPECT_TRUE(fs::IsNotExist(info.error()));
}

TEST(ExtTest, TakesTheLastDotOfTheLastElement) {
  EXPECT_EQ(Ext("/a/b.tar.GZ"), ".GZ");
  // The dot belongs to the folder `a.b`, so the last element has no extension.
  EXPECT_EQ(Ext("/a.b/c"), "");
  // std::filesystem would give an empty extension for such a name; here the whole name is the
  // extension.
  EXPECT_EQ(Ext("/a/.pdf"), ".pdf");
  EXPECT_EQ(LowerExt("/a/X.Pdf"), ".pdf");
}

}  // namespace
}  // namespace nolvo::fs
