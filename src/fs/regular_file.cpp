/*
 * Classifies file-system entries and opens regular files only. KindOf looks at a path without
 * opening it, while OpenRegularFile opens first and then checks the descriptor it holds, so its
 * verdict applies to the very file that will be read. Both map the mode through KindOfMode.
 */
#include "fs/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fs/os_error.h"

namespace nolvo::fs {

EntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISDIR(mode)) return EntryKind::Folder;
  // This can hold for a mode from lstat, which reports the link itself, but not for one from fstat
  // in OpenRegularFile, where O_NOFOLLOW has already refused the link.
  if (S_ISLNK(mode)) return EntryKind::SymbolicLink;
  if (S_ISFIFO(mode)) return EntryKind::Fifo;
  if (S_ISSOCK(mode)) return EntryKind::Socket;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryKind::Device;
  return EntryKind::Other;
}

namespace {

Error NotRegular(std::string_view path, EntryKind kind) {
  // The outer error names the path and the inner one carries the kind, which IsNotRegularFile
  // looks up.
  return Error::Wrap(fmt::format("open {}", path),
                     Error::WithPayload(fmt::format("not a regular file ({})", Describe(kind)), NotRegularFile{kind}));
}

}  // namespace

Result<EntryKind> KindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return KindOfMode(st.st_mode);
  // Absence is an answer here, not an error; other failures, such as EACCES on a parent folder,
  // stay errors.
  if (errno == ENOENT) return EntryKind::Missing;
  return Fail(PathError("lstat", path, errno));
}

std::string_view Describe(EntryKind kind) {
  switch (kind) {
    case EntryKind::Missing: return "missing";
    case EntryKind::Regular: return "a regular file";
    case EntryKind::Folder: return "a folder";
    case EntryKind::SymbolicLink: return "a symbolic link";
    case EntryKind::Fifo: return "a FIFO";
    case EntryKind::Socket: return "a socket";
    case EntryKind::Device: return "a device";
    case EntryKind::Other: return "not a file";
  }
  return "not a file";
}

Result<int> OpenRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer, or a device, must not wait. It changes nothing for the reads of
  // a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the lstat in KindOf may overwrite errno before the error is built.
    const int err = errno;
    // O_NOFOLLOW refuses a link with ELOOP; a socket cannot be opened at all (ENXIO).
    if (err == ELOOP || err == ENXIO) {
      // This second look only improves the message. If the entry is now regular or gone, it no
      // longer explains the refusal, and the error of the open is reported instead.
      if (auto kind = KindOf(path); kind && *kind != EntryKind::Regular && *kind != EntryKind::Missing) {
        return Fail(NotRegular(path, *kind));
      }
    }
    return Fail(PathError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(PathError("stat", path, err));
  }
  // A folder opens for reading without an error, as does a FIFO with O_NONBLOCK, so those are
  // turned away here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(NotRegular(path, KindOfMode(st.st_mode)));
  }
  return fd;
}

}  // namespace nolvo::fs
