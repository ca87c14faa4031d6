/*
 * Asks an open descriptor for its size and times through statx with a forced sync, and falls back
 * to fstat where statx does not exist; the variant that takes a path only adds the opening and
 * closing around that look.
 */
#include "fs/fresh_look.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/os_error.h"
#include "fs/regular_file.h"

namespace nolvo::fs {

namespace {
// Times become one count of nanoseconds: 2 s and 5 ns give 2'000'000'005.
constexpr std::int64_t kNs = 1'000'000'000;
}  // namespace

Result<FileLook> FreshLookAt(int fd, const std::string& path) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME,
              &sx) == 0) {
    return FileLook{.regular = S_ISREG(sx.stx_mode),
                    .size = static_cast<std::int64_t>(sx.stx_size),
                    .mtimeNs = static_cast<std::int64_t>(sx.stx_mtime.tv_sec) * kNs + sx.stx_mtime.tv_nsec,
                    .ctimeNs = static_cast<std::int64_t>(sx.stx_ctime.tv_sec) * kNs + sx.stx_ctime.tv_nsec};
  }
  // Only ENOSYS goes on to fstat; any other failure is returned, so possibly cached values never
  // stand in for a failed sync.
  if (errno != ENOSYS) return Fail(PathError("stat", path, errno));
  // A kernel (or a sandbox) without statx: fstat is all there is.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  return FileLook{.regular = S_ISREG(st.st_mode),
                  .size = st.st_size,
                  .mtimeNs = st.st_mtim.tv_sec * kNs + st.st_mtim.tv_nsec,
                  .ctimeNs = st.st_ctim.tv_sec * kNs + st.st_ctim.tv_nsec};
}

Result<FileLook> FreshLookThrough(const std::string& path) {
  auto opened = OpenRegularFile(path);
  if (!opened) return Fail(opened.error());
  // An error here already holds its errno, so the close that follows cannot change it.
  auto look = FreshLookAt(*opened, path);
  ::close(*opened);
  return look;
}

}  // namespace nolvo::fs
