// The identity of a bound folder, so that the agent never takes something else at the folder's path for the
// folder: a share unmounted with its bare mount point left, a share that died, a folder replaced by one on
// another file system. The identity is taken at the first look that finds the folder, when its binding comes up,
// and it is kept in memory only.
//
// The rule. The folder is there as itself when it can be examined, is a folder, and:
//  - it was a mount point when bound (its device differed from its parent's) and it still is one; or
//  - it was not a mount point, and it lies on the same file system as when bound: the same device for a file
//    system on a block device (whose number survives a remount), the same kind of file system (statfs f_type)
//    for one on an anonymous device (FUSE, NFS, SMB, tmpfs: each mount gets a new number).
// Anything else is away: missing, dead ("transport endpoint is not connected"), not a folder, a bare mount point
// ("not mounted"), a folder made on another file system. Before the folder is bound, nothing is known of it but
// the system's table of file systems: a folder that /etc/fstab names as a mount point, or that lies below one
// ("/" aside), is away while nothing is mounted there, so that a share not yet mounted at the agent's start is not
// bound as its bare mount point. A folder deleted and made again on the same file system
// (another inode), a share mounted again (another device) and a folder that something was mounted on since are
// taken as the folder made again on purpose: they are the folder from then on, without touching the
// configuration. A bind mount of the same file system is not told from a plain folder.
//
// Any thread may call it; a look at a hung file system waits as long as the file system does.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include "util/error.h"

namespace nolvo::fs {

// What identifies a folder on the machine now.
struct FolderMark {
  dev_t device = 0;
  ino_t inode = 0;
  bool mountPoint = false;  // its device differs from its parent's
  long fileSystem = 0;      // statfs f_type
};

// The mark of the folder at `path`; the error of the look (ENOENT, ENOTCONN, ...), or ENOTDIR for something
// that is not a folder (a link to a folder counts as the folder).
Result<FolderMark> MarkOf(const std::string& path);

// Why a folder that shows `seen` is not the folder bound as `bound`; none when it is (made again, perhaps).
std::optional<std::string> WhyAway(const FolderMark& bound, const FolderMark& seen);

// Where the file systems meant to be mounted, and those mounted now, are listed (mntent format).
struct MountTables {
  std::string fstab = "/etc/fstab";
  std::string mounted = "/proc/self/mounts";
};

// The mount point that `tables.fstab` names for `folder` or a folder above it ("/" aside) and that has nothing
// mounted on it now; none when there is none, or a table cannot be read.
std::optional<std::string> UnmountedMountPointOf(const std::string& folder, const MountTables& tables = {});

class FolderIdentity {
 public:
  explicit FolderIdentity(std::string folder, MountTables tables = {})
      : folder_(std::move(folder)), tables_(std::move(tables)) {}

  // Ok when the folder is there as the bound folder, and the folder is bound at the first look that finds it;
  // otherwise the error says why it is away (the look's own error, such as "stat <folder>: no such file or
  // directory", or "the folder '<folder>' is not mounted: ...").
  Status Check();
  // Whether a look has bound the folder.
  bool Bound() const;
  const std::string& Folder() const { return folder_; }

 private:
  const std::string folder_;
  const MountTables tables_;
  mutable std::mutex mu_;
  std::optional<FolderMark> bound_;
};

}  // namespace nolvo::fs
