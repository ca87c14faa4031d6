/*
 * Checks how a file is moved, both within one file system, where it is a rename, and between two,
 * where the content is copied and the source then removed. The tests of the second case use a
 * folder under /dev/shm named after the process id, and skip themselves when it cannot be made or
 * is on the same device. A move that fails on an existing source must leave that source where it
 * was.
 */
#include "fs/move_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fs/os_error.h"
#include "fs/regular_file.h"
#include "support/test_support.h"

namespace nolvo::fs {
namespace {

using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

struct stat StatOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

TEST(MoveFileTest, WithinOneFileSystemIsARenameThatReplacesTheDestination) {
  TempDir dir;
  WriteFile(dir / "a.pdf", "new");
  WriteFile(dir / "out" / "a.pdf", "old");
  // The same inode at the destination proves a rename, as a copy would carry another number.
  const ino_t inode = StatOf(dir / "a.pdf").st_ino;

  ASSERT_TRUE(MoveFile((dir / "a.pdf").string(), (dir / "out" / "a.pdf").string()));

  EXPECT_FALSE(std::filesystem::exists(dir / "a.pdf"));
  EXPECT_EQ(ReadFile(dir / "out" / "a.pdf"), "new");
  EXPECT_EQ(StatOf(dir / "out" / "a.pdf").st_ino, inode);
}

// /dev/shm is a tmpfs; the temporary folder usually is not.
TEST(MoveFileTest, AcrossFileSystemsCopiesKeepsTheModeAndRemovesTheSource) {
  TempDir dir;
  const std::filesystem::path other = std::filesystem::path("/dev/shm") / ("nolvo-move-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(other, ec);
  // st_dev tells file systems apart. On one device a plain rename would succeed and the copy would
  // never run.
  if (ec || StatOf(other).st_dev == StatOf(dir.path()).st_dev) GTEST_SKIP() << "no second file system at /dev/shm";
  // At 300,000 bytes, a copy that works in smaller blocks needs several rounds, so a lost or
  // repeated block would show.
  const std::string content(300000, 'z');
  WriteFile(dir / "big.tif", content);
  ::chmod((dir / "big.tif").c_str(), 0640);
  WriteFile(other / "big.tif", "stale");

  auto moved = MoveFile((dir / "big.tif").string(), (other / "big.tif").string());

  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_FALSE(std::filesystem::exists(dir / "big.tif"));
  EXPECT_EQ(ReadFile(other / "big.tif"), content);
  // The mask 07777 drops the file type and keeps the permission bits. The mode must be the
  // source's 0640, not that of the stale file it replaces.
  EXPECT_EQ(StatOf(other / "big.tif").st_mode & 07777, 0640u);
  std::filesystem::remove_all(other, ec);
}

// The copy never opens what is not a regular file: a FIFO would block it, a link would copy what it points to.
TEST(MoveFileTest, AcrossFileSystemsOnlyARegularFileIsCopied) {
  TempDir dir;
  const std::filesystem::path other = std::filesystem::path("/dev/shm") / ("nolvo-move-" + std::to_string(::getpid()));
  std::error_code ec;
  std::filesystem::create_directories(other, ec);
  if (ec || StatOf(other).st_dev == StatOf(dir.path()).st_dev) GTEST_SKIP() << "no second file system at /dev/shm";
  ASSERT_EQ(::mkfifo((dir / "stuck.pdf").c_str(), 0644), 0);
  WriteFile(dir / "secret.txt", "private");
  std::filesystem::create_symlink(dir / "secret.txt", dir / "leak.pdf");
  for (const char* name : {"stuck.pdf", "leak.pdf"}) {
    auto moved = MoveFile((dir / name).string(), (other / name).string());
    ASSERT_FALSE(moved) << name;
    EXPECT_TRUE(IsNotRegularFile(moved.error())) << moved.error().Text();
    // symlink_status looks at the entry itself; without it, exists would follow `leak.pdf` and
    // report on its target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / name)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(other / name)));
  }
  std::filesystem::remove_all(other, ec);
}

TEST(MoveFileTest, MissingSourceIsNotFound) {
  TempDir dir;
  auto moved = MoveFile((dir / "gone.pdf").string(), (dir / "x.pdf").string());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(IsNotExist(moved.error()));
  // A rename gives the same error number for a missing source and a missing destination folder, so
  // the text has to say which side failed.
  EXPECT_EQ(moved.error().Text(), "couldn't open source file: open " + (dir / "gone.pdf").string() +
                                      ": no such file or directory");
}

TEST(MoveFileTest, MissingDestinationFolderKeepsTheSource) {
  TempDir dir;
  WriteFile(dir / "a.pdf", "x");
  auto moved = MoveFile((dir / "a.pdf").string(), (dir / "nowhere" / "a.pdf").string());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Text().starts_with("Couldn't open destination file: ")) << moved.error().Text();
  // No other copy exists at this point, so the source must survive with its content.
  EXPECT_EQ(ReadFile(dir / "a.pdf"), "x");
}

}  // namespace
}  // namespace nolvo::fs
