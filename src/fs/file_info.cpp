/*
 * Collects the names in a path and the times of the regular file behind it. GetInfo opens the file
 * once and reads both times through that descriptor, while the name parts come from the path text
 * alone.
 */
#include "fs/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/os_error.h"
#include "fs/regular_file.h"
#include "util/path.h"

namespace nolvo::fs {

std::string Ext(std::string_view path) {
  // Scanning from the end makes "a.tar.gz" give ".gz" and ".profile" give all of itself; a slash
  // ends the search, so "/x.d/file" gives an empty string.
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

std::string LowerExt(std::string_view path) {
  std::string ext = Ext(path);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

Result<Info> GetInfo(const std::string& path) {
  auto opened = OpenRegularFile(path);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  // Closes the descriptor on each return below, the failed ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(fs::PathError("stat", path, errno));

  struct statx sx {};
  // The times of the file that was opened, not of whatever the name points to by now.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return Fail(fs::PathError("statx", path, errno));
  }

  Info info;
  info.Ext = Ext(path);
  info.Path = path;
  info.Name = nolvo::BaseName(path);
  info.Created = Time::FromUnix(sx.stx_ctime.tv_sec, static_cast<std::int32_t>(sx.stx_ctime.tv_nsec), 0).InLocal();
  info.Modified = Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec), 0).InLocal();
  return info;
}

}  // namespace nolvo::fs
