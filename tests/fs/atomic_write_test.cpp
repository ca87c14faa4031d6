/*
 * Exercises WriteFileAtomically on real folders: content and mode after a create and a replace,
 * and what remains when a step fails. The failures are provoked for real, by a file size limit, a
 * read-only folder, a folder in the target's place and a missing parent. After most of them the
 * previous content and the folder listing are compared, so a leftover temporary file shows up by
 * name. The last test watches with inotify while files are written.
 */
#include "fs/atomic_write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_size_limit.h"
#include "support/test_support.h"

namespace nolvo::fs {
namespace {

using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

// The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
// type that st_mode also holds.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Only the target may remain in the folder: no temporary file is left behind, whatever happened.
std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for a scope and restores the old one at its end. The umask belongs to the whole
// process, so a value left behind would change the modes in later tests.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomically, CreatesAndReplacesWithTheGivenMode) {
  TempDir dir;
  // With no umask, the mode on disk is exactly the mode passed in.
  ScopedUmask mask(0);
  const auto target = dir / "settings.yaml";

  ASSERT_TRUE(WriteFileAtomically(target.string(), "first\n", 0666).has_value());
  EXPECT_EQ(ReadFile(target), "first\n");
  EXPECT_EQ(ModeOf(target), 0666u);

  // The narrower mode must win over the 0666 of the file being replaced, so it comes from the
  // argument and is not inherited.
  ASSERT_TRUE(WriteFileAtomically(target.string(), "second\n", 0600).has_value());
  EXPECT_EQ(ReadFile(target), "second\n");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.yaml"});
}

TEST(WriteFileAtomically, ModeIsNarrowedByTheUmask) {
  TempDir dir;
  ScopedUmask mask(022);
  const auto target = dir / "settings.yaml";
  ASSERT_TRUE(WriteFileAtomically(target.string(), "x", 0666).has_value());
  // 0666 without the bits of 022 leaves 0644.
  EXPECT_EQ(ModeOf(target), 0644u);
}

TEST(WriteFileAtomically, FailedWriteLeavesThePreviousFileIntact) {
  TempDir dir;
  const auto target = dir / "settings.yaml";
  WriteFile(target, "previous content\n");

  Status written;
  {
    // At most 8 of the 4096 bytes fit, so the write itself fails. The limit is lifted at the end
    // of the block, before the checks touch files again.
    nolvo::testing::ScopedFileSizeLimit limit(8);
    written = WriteFileAtomically(target.string(), std::string(4096, 'n'), 0600);
  }

  ASSERT_FALSE(written.has_value());
  // The error names the target the caller asked for, not a temporary file.
  EXPECT_EQ(written.error().Text(), "write " + target.string() + ": file too large");
  EXPECT_EQ(ReadFile(target), "previous content\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.yaml"});
}

TEST(WriteFileAtomically, ReadOnlyFolderLeavesThePreviousFileIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  const auto target = dir / "settings.yaml";
  WriteFile(target, "previous content\n");
  // Without the write permission no new file can be created in the folder, though the old one
  // stays readable.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);

  auto written = WriteFileAtomically(target.string(), "new", 0666);
  // Restored before the first ASSERT, which would leave the test early and let TempDir try to
  // clean up a folder that it cannot write to.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);

  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().Text().find("permission denied"), std::string::npos) << written.error().Text();
  EXPECT_EQ(ReadFile(target), "previous content\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.yaml"});
}

TEST(WriteFileAtomically, FailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  const auto target = dir / "settings.yaml";
  WriteFile(target / "inside", "keep");  // a non-empty folder where the file should go

  // The content can be written, but a file cannot be renamed over a folder, so the failure comes
  // at the very last step, when a temporary file already exists.
  auto written = WriteFileAtomically(target.string(), "new", 0666);

  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().Text().starts_with("rename " + target.string() + ": ")) << written.error().Text();
  EXPECT_EQ(ReadFile(target / "inside"), "keep");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"settings.yaml"});
}

TEST(WriteFileAtomically, MissingFolderIsReportedAsNotExisting) {
  TempDir dir;
  auto written = WriteFileAtomically((dir / "no" / "such.yaml").string(), "x", 0666);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(), "open " + (dir / "no" / "such.yaml").string() + ": no such file or directory");
}

// Every file that appears in the folder, temporary ones included, is examined the moment it is created: a
// secret file must never be readable by others, not even before it is complete.
TEST(WriteFileAtomically, SecretFileIsNeverWiderThanOwnerOnly) {
  TempDir dir;
  // A usual umask would strip the group and other bits and hide a file created with too wide a
  // mode.
  ScopedUmask mask(0);
  // Non-blocking, so the watcher keeps coming back to check writing; a blocking read would never
  // return once no more files are created.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE), 0);

  std::atomic<bool> writing = true;
  std::atomic<int> seen = 0, wide = 0;
  std::jthread watcher([&] {
    // The events are read in place from this buffer, so it needs the alignment of inotify_event.
    alignas(inotify_event) char buf[4096];
    while (writing) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      for (ssize_t off = 0; n > 0 && off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        struct stat st {};
        // The stat fails if the temporary file has already been renamed, and such an event is
        // skipped, not counted.
        if (ev->len > 0 && ::stat((dir.path() / ev->name).c_str(), &st) == 0) {
          ++seen;
          if ((st.st_mode & 0077) != 0) ++wide;
        }
        // Events vary in size: len covers the name with its padding, so the next one starts right
        // after it.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  });
  // Large enough that writing takes a while, so the watcher sees each file while it is being filled.
  const std::string content(16 * 1024 * 1024, 's');
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(WriteFileAtomically((dir / "contexts.yaml").string(), content, 0600));
  }
  writing = false;
  // Joined before fd is closed, because the watcher reads from it until it sees writing turn
  // false.
  watcher.join();
  ::close(fd);

  // Without this check, a watcher that missed every file would let the next expectation pass with
  // nothing examined.
  EXPECT_GT(seen, 0) << "the watcher examined no file";
  EXPECT_EQ(wide, 0) << seen;
  EXPECT_EQ(ModeOf(dir / "contexts.yaml"), 0600u);
}

}  // namespace
}  // namespace nolvo::fs
