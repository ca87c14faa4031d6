#include "fs/folder_identity.h"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cerrno>
#include <vector>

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

std::optional<std::string> UnmountedMountPointOf(const std::string& folder, const MountTables& tables) {
  const std::string path = CleanPath(folder);
  auto above = [&](const std::string& dir) {
    return dir != "/" && !dir.empty() && (path == dir || (path.starts_with(dir) && path[dir.size()] == '/'));
  };
  std::vector<std::string> meant;
  if (FILE* fstab = ::setmntent(tables.fstab.c_str(), "r")) {
    struct mntent entry {};
    char buffer[4096];
    while (::getmntent_r(fstab, &entry, buffer, sizeof buffer) != nullptr) {
      if (const std::string dir = CleanPath(entry.mnt_dir); above(dir)) meant.push_back(dir);
    }
    ::endmntent(fstab);
  }
  if (meant.empty()) return std::nullopt;
  FILE* mounted = ::setmntent(tables.mounted.c_str(), "r");
  if (mounted == nullptr) return std::nullopt;  // nothing is known: the folder is taken as it is found
  struct mntent entry {};
  char buffer[4096];
  while (::getmntent_r(mounted, &entry, buffer, sizeof buffer) != nullptr) {
    std::erase(meant, CleanPath(entry.mnt_dir));
  }
  ::endmntent(mounted);
  if (meant.empty()) return std::nullopt;
  return meant.front();
}

Status FolderIdentity::Check() {
  auto seen = MarkOf(folder_);
  if (!seen) return Fail(seen.error());
  std::lock_guard lock(mu_);
  if (bound_) {
    if (auto why = WhyAway(*bound_, *seen)) return Fail("the folder '{}' {}", folder_, *why);
  } else if (auto unmounted = UnmountedMountPointOf(folder_, tables_)) {
    return Fail("the folder '{}' is not mounted: {} names '{}' as a mount point, and nothing is mounted there",
                folder_, tables_.fstab, *unmounted);
  }
  bound_ = *seen;  // the first look, or the folder made or mounted again
  return Ok();
}

bool FolderIdentity::Bound() const {
  std::lock_guard lock(mu_);
  return bound_.has_value();
}

}  // namespace nolvo::fs
