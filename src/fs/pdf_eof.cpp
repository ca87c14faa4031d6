/*
 * Decides from the file's tail alone whether the marker is there, so the cost does not grow with
 * the file: the name is checked before anything is opened, then a fresh size fixes where the one
 * read starts.
 */
#include "fs/pdf_eof.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "fs/file_info.h"
#include "fs/fresh_look.h"
#include "fs/os_error.h"
#include "fs/regular_file.h"

namespace nolvo::fs {

namespace {
constexpr off_t kTailSize = 1024;
constexpr std::string_view kMarker = "%%EOF";
}  // namespace

Result<bool> FileEOFMarkerValidator::IsEOFMarkerPresent(const std::string& path) const {
  if (LowerExt(path) != ".pdf") {
    return Fail("file '{}' is not a PDF, so it is not valid to check for an EOF marker", path);
  }
  auto opened = OpenRegularFile(path);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // The end as the file system has it now: a share's cached size would show an older end.
  auto info = FreshLookAt(fd, path);
  if (!info) return Fail(info.error());
  // A 5000-byte file is read from offset 3976, a 300-byte one whole from 0.
  const off_t n = std::min<off_t>(info->size, kTailSize);
  if (n <= 0) return false;

  std::string tail(static_cast<std::size_t>(n), '\0');
  const ssize_t got = ::pread(fd, tail.data(), tail.size(), info->size - n);
  if (got < 0) return Fail(PathError("read", path, errno));
  // The read may return less than asked, as when the file shrank after the look; only bytes really
  // read are searched.
  tail.resize(static_cast<std::size_t>(got));
  return tail.find(kMarker) != std::string::npos;
}

}  // namespace nolvo::fs
