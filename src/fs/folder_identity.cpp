#include "fs/folder_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cerrno>

#include <fmt/format.h>

#include "fs/os_error.h"
#include "util/path.h"

namespace nolvo::fs {

Result<FolderMark> MarkOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("stat", path, ENOTDIR));
  // ".." of a mount's root is the folder it is mounted on, on the file system below.
  const std::string parent = JoinPath(path, "..");
  struct stat up {};
  if (::stat(parent.c_str(), &up) != 0) return Fail(PathError("stat", parent, errno));
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return Fail(PathError("statfs", path, errno));
  return FolderMark{st.st_dev, st.st_ino, st.st_dev != up.st_dev, static_cast<long>(fs.f_type)};
}

std::optional<std::string> WhyAway(const FolderMark& bound, const FolderMark& seen) {
  if (bound.mountPoint) {
    if (!seen.mountPoint) return "is not mounted: only its bare mount point is there";
    return std::nullopt;
  }
  if (seen.mountPoint) return std::nullopt;  // a share mounted on the folder since, on purpose
  // A block device keeps its number across remounts; an anonymous one (FUSE, NFS, tmpfs, ...) gets a new one.
  const bool blockDevice = ::major(bound.device) != 0;
  if (blockDevice ? seen.device != bound.device : seen.fileSystem != bound.fileSystem) {
    return "is on another file system than the folder that was bound";
  }
  return std::nullopt;
}

Status FolderIdentity::Check() {
  auto seen = MarkOf(folder_);
  if (!seen) return Fail(seen.error());
  std::lock_guard lock(mu_);
  if (bound_) {
    if (auto why = WhyAway(*bound_, *seen)) return Fail("the folder '{}' {}", folder_, *why);
  }
  bound_ = *seen;  // the first look, or the folder made or mounted again
  return Ok();
}

bool FolderIdentity::Bound() const {
  std::lock_guard lock(mu_);
  return bound_.has_value();
}

}  // namespace nolvo::fs
