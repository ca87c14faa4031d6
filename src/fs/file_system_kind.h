// What kind of file system a folder is on, as far as the agent's folder work cares: whether the kernel's change
// notices (inotify) see every change made to it, and whether a file's size and time may be shown old for a while.
// Local disk file systems give both guarantees. Network shares and FUSE file systems give neither: a change made
// on the server (or by another client) sends no notice here, and the client caches attributes (sshfs about 20 s,
// NFS up to 60 s), so a file still being written may look finished.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace nolvo::fs {

struct FileSystemKind {
  std::string_view name;           // "ext4", "tmpfs", "fuse", "nfs", ... ("unknown" when not in the table)
  bool reliableNotices = false;    // inotify reports every change of the folder's entries
  bool cachesAttributes = false;   // size and times may be shown stale for a while
};

// The kind of the file system whose statfs f_type is `magic`. One not in the table is taken as a share (no
// reliable notices, attributes cached): the safe side for both questions.
FileSystemKind KindOfFileSystem(long magic);

// The kind of the file system that `path` is on (statfs follows a final symbolic link, as for a folder).
Result<FileSystemKind> FileSystemKindOf(const std::string& path);

}  // namespace nolvo::fs
