/*
 * Turns the f_type number that statfs reports into a name and two answers: whether change notices
 * can be relied on and whether attributes may be stale. FileSystemKindOf asks the kernel about a
 * path and hands the number to KindOfFileSystem, which scans a constant table and takes the first
 * match. No state is kept between calls.
 */
#include "fs/file_system_kind.h"

#include <sys/vfs.h>

#include <array>

#include "fs/os_error.h"

namespace nolvo::fs {
namespace {

struct Entry {
  unsigned long magic;
  FileSystemKind kind;
};

// The braces fill name, reliableNotices and cachesAttributes by position, so reordering those
// fields in the struct would swap the answers without a compile error.
constexpr FileSystemKind Local(std::string_view name) { return {name, true, false}; }
constexpr FileSystemKind Shared(std::string_view name) { return {name, false, true}; }

// statfs(2)'s magic numbers (linux/magic.h and the file systems' own sources).
constexpr std::array kKinds{
    Entry{0xEF53, Local("ext4")},        // ext2, ext3 and ext4 share it
    Entry{0x58465342, Local("xfs")},
    Entry{0x9123683E, Local("btrfs")},
    Entry{0x01021994, Local("tmpfs")},
    Entry{0x858458F6, Local("ramfs")},
    Entry{0x794C7630, Local("overlayfs")},
    Entry{0xF2F52010, Local("f2fs")},
    Entry{0x2FC12FC1, Local("zfs")},
    Entry{0x52654973, Local("reiserfs")},
    Entry{0x3153464A, Local("jfs")},
    Entry{0x4D44, Local("vfat")},
    Entry{0x2011BAB0, Local("exfat")},
    Entry{0x7366746E, Local("ntfs3")},
    Entry{0x5346544E, Local("ntfs")},
    Entry{0x482B, Local("hfsplus")},
    Entry{0x9660, Local("iso9660")},
    Entry{0x15013346, Local("udf")},
    Entry{0x73717368, Local("squashfs")},
    Entry{0xCAFE4A11, Local("bpf")},
    Entry{0x65735546, Shared("fuse")},   // sshfs, GVFS's SMB mounts, ntfs-3g, rclone, ...
    Entry{0x6969, Shared("nfs")},
    Entry{0xFF534D42, Shared("cifs")},
    Entry{0xFE534D42, Shared("smb2")},
    Entry{0x517B, Shared("smb")},
    Entry{0x00C36400, Shared("ceph")},
    Entry{0x01021997, Shared("9p")},
    Entry{0x5346414F, Shared("afs")},
    Entry{0x6B414653, Shared("afs")},
    Entry{0x73757245, Shared("coda")},
    Entry{0x47504653, Shared("gpfs")},
    Entry{0x0BD00BD0, Shared("lustre")},
};

}  // namespace

FileSystemKind KindOfFileSystem(long magic) {
  // Where f_type is signed, a number with its top bit set can arrive sign-extended: 0x9123683E as
  // 0xFFFFFFFF9123683E. Keeping the low 32 bits makes it equal the table's value again.
  const auto wanted = static_cast<unsigned long>(magic) & 0xFFFFFFFFUL;
  for (const auto& entry : kKinds) {
    if (entry.magic == wanted) return entry.kind;
  }
  return Shared("unknown");
}

Result<FileSystemKind> FileSystemKindOf(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return Fail(PathError("statfs", path, errno));
  return KindOfFileSystem(static_cast<long>(st.f_type));
}

}  // namespace nolvo::fs
