#include "fs/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fs/os_error.h"
#include "util/path.h"

namespace nolvo::fs {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the element `name` of the folder `dir` as a folder, creating it when it is missing.
int OpenOrMake(int dir, const std::string& name, mode_t mode) {
  int fd = ::openat(dir, name.c_str(), kFolderFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  // Another writer may make it first; the open after that finds it.
  if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return -1;
  return ::openat(dir, name.c_str(), kFolderFlags);
}

}  // namespace

FolderBeneath::~FolderBeneath() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FolderBeneath> FolderBeneath::Open(const std::string& root, std::string_view relative, mode_t mode) {
  const int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    const int err = errno;
    return Fail(Error::WrapWithPayload(fmt::format("the folder '{}' cannot be opened", root), Error(ErrnoText(err)),
                                       FolderUnavailable{err}));
  }
  FolderBeneath folder(rootFd, root);

  std::string walked;  // the elements opened so far, for messages
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(start, end - start));
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return Fail("'{}' climbs out of the folder '{}'", relative, root);
    walked = walked.empty() ? name : walked + "/" + name;

    const int fd = OpenOrMake(folder.fd_, name, mode);
    if (fd < 0) {
      const int err = errno;
      struct stat st {};
      // O_NOFOLLOW says ELOOP for a link; a link to something else than a folder may say ENOTDIR.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(folder.fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
          return Fail(
              Error::Wrap(fmt::format("'{}' in the folder '{}' is a symbolic link", walked, root), ErrLinkOnTheWay));
        }
        if (!S_ISDIR(st.st_mode)) return Fail("'{}' in the folder '{}' is not a folder", walked, root);
      }
      return Fail(PathError("open", JoinPath(root, walked), err));
    }
    ::close(folder.fd_);
    folder.fd_ = fd;
  }
  folder.path_ = JoinPath(root, walked);
  return folder;
}

}  // namespace nolvo::fs
