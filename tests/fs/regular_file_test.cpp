/*
 * Checks that a path is opened for reading only when it is a regular file, and that errors can be
 * told apart afterwards. A table of directory entries is created one by one, and the same path is
 * put to KindOf, OpenRegularFile, GetInfo, the PDF marker check and FileStream, which must agree.
 * The last test wraps system error numbers in further text and checks that the number and its
 * class can still be read.
 */
#include "fs/regular_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fs/file_info.h"
#include "fs/os_error.h"
#include "fs/pdf_eof.h"
#include "ioutils/byte_stream.h"
#include "support/test_support.h"

namespace nolvo::fs {
namespace {

namespace stdfs = std::filesystem;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

// Makes a listening Unix socket at `path` (closed at once: the entry stays).
void MakeSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // A failed ASSERT returns from this helper, not from the test that called it, and compiles here
  // because the helper returns void.
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that a zero byte from the cleared `addr` still ends the path. The field is
  // short (108 bytes on Linux), so a long temporary path would fail here.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

struct EntryCase {
  const char* name;
  // Creates the entry at `path`; `dir` serves the case that needs a second file outside the
  // entry's folder.
  std::function<void(const TempDir& dir, const std::string& path)> make;
  EntryKind kind;
};

// Every reader of a watched folder's files refuses what is not a regular file, without blocking on it (a FIFO
// without a writer would hold an ordinary open for ever) and without reading what a link points to.
TEST(RegularFileTest, OnlyRegularFilesAreOpened) {
  const std::vector<EntryCase> cases = {
      {"regular file", [](const TempDir&, const std::string& p) { WriteFile(p, "%PDF %%EOF"); }, EntryKind::Regular},
      {"link to a file outside",
       [](const TempDir& d, const std::string& p) {
         WriteFile(d / "secret.pdf", "secret %%EOF");
         stdfs::create_symlink(d / "secret.pdf", p);
       },
       EntryKind::SymbolicLink},
      {"link loop", [](const TempDir&, const std::string& p) { stdfs::create_symlink(p, p); }, EntryKind::SymbolicLink},
      {"FIFO", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, EntryKind::Fifo},
      {"socket", [](const TempDir&, const std::string& p) { MakeSocket(p); }, EntryKind::Socket},
      {"folder", [](const TempDir&, const std::string& p) { stdfs::create_directory(p); }, EntryKind::Folder},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The entry gets a folder of its own, so that `secret.pdf`, written directly into `dir`, lies
    // outside it.
    stdfs::create_directory(dir / "in");
    const std::string path = (dir / "in" / "x.pdf").string();
    c.make(dir, path);

    auto kind = KindOf(path);
    ASSERT_TRUE(kind);
    // KindOf describes the entry itself: a link is SymbolicLink even when it points to itself and
    // could never be resolved.
    EXPECT_EQ(*kind, c.kind);

    auto fd = OpenRegularFile(path);
    auto info = GetInfo(path);
    auto marker = FileEOFMarkerValidator().IsEOFMarkerPresent(path);
    auto stream = ioutils::FileStream::Open(path);
    if (c.kind == EntryKind::Regular) {
      // The descriptor belongs to the caller, who has to close it.
      ASSERT_TRUE(fd);
      ::close(*fd);
      EXPECT_TRUE(info);
      EXPECT_TRUE(marker && *marker);
      EXPECT_TRUE(stream);
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_TRUE(IsNotRegularFile(fd.error())) << fd.error().Text();
    EXPECT_EQ(fd.error().Text(), "open " + path + ": not a regular file (" + std::string(Describe(c.kind)) + ")");
    ASSERT_FALSE(info);
    EXPECT_TRUE(IsNotRegularFile(info.error())) << info.error().Text();
    // This is false because the result holds an error, not because the marker was absent: the
    // linked file does contain one.
    EXPECT_FALSE(marker);
    EXPECT_FALSE(stream);
  }
}

TEST(RegularFileTest, AMissingFileIsNotFound) {
  TempDir dir;
  const std::string path = (dir / "gone.pdf").string();
  auto kind = KindOf(path);
  // For KindOf a missing path is an answer, whereas OpenRegularFile below reports an error that
  // must read as not found and not as the wrong kind of entry.
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, EntryKind::Missing);
  auto fd = OpenRegularFile(path);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(IsNotExist(fd.error()));
  EXPECT_FALSE(IsNotRegularFile(fd.error()));
}

TEST(OsErrorTest, PassingFaultsOfTheLocalFileSystemAreToldApart) {
  struct Case {
    int errnum;
    bool local;
  };
  // Lack of space, quota or permission, a size limit and a read-only file system count as local
  // faults. Errors about what the path leads to, such as ENOENT or ENOTDIR, do not, and neither
  // does EIO.
  const Case cases[] = {{ENOSPC, true},  {EDQUOT, true},   {EFBIG, true},   {EROFS, true},
                        {EACCES, true},  {EPERM, true},    {ENOENT, false}, {ELOOP, false},
                        {EISDIR, false}, {ENOTDIR, false}, {EIO, false}};
  for (const Case& c : cases) {
    const Error err = Error::Wrap("writing files", PathError("write", "/out/a.pdf", c.errnum));
    EXPECT_EQ(IsLocalWriteFault(err), c.local) << err.Text();
    // The number has to come through the outer message added by Wrap.
    EXPECT_EQ(ErrnoOf(err), c.errnum);
  }
  EXPECT_FALSE(IsLocalWriteFault(Error("no space left on device")));  // only the system's own answer counts
}

}  // namespace
}  // namespace nolvo::fs
