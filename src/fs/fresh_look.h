// A file's size and times as its file system has them now, not as the kernel last cached them. A share keeps a
// file's attributes for a while (sshfs about 20 s, NFS up to 60 s): a plain stat, and even fstat on a file just
// opened, shows the old size of a file that is still growing on the server, and reads stop at that size. Asked on
// the open file with AT_STATX_FORCE_SYNC, FUSE hands the question to the file system with the open file's handle
// (sshfs then asks the server about the handle, past its own cache), and NFS and CIFS revalidate with the
// server. On a local disk it is an fstat. The look also refreshes the kernel's cached size, so that reads of the
// same file then go up to the size returned.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"

namespace nolvo::fs {

struct FileLook {
  bool regular = true;
  std::int64_t size = 0, mtimeNs = 0, ctimeNs = 0;
  bool operator==(const FileLook&) const = default;
};

// The open file `fd` (named `path` in errors): PathError("stat", path, errno) when the look fails.
Result<FileLook> FreshLookAt(int fd, const std::string& path);

// Opens the regular file `path` as OpenRegularFile does and looks at it so; a link, FIFO, ... is refused with
// its error.
Result<FileLook> FreshLookThrough(const std::string& path);

}  // namespace nolvo::fs
