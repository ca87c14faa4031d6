// A small file system of its own for a test: a tmpfs of a few pages mounted on a folder, so that "no space left
// on device" and "read-only file system" are real answers of the kernel. Mounting needs root (with the right to
// mount); Mounted() says whether it worked, and tests that need it skip without it.
#pragma once

#include <string>

#include <sys/mount.h>

namespace nolvo::testing {

class ScopedTmpfs {
 public:
  ScopedTmpfs(std::string path, std::size_t bytes) : path_(std::move(path)) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  // Makes the file system read-only, or writable again.
  bool SetReadOnly(bool readOnly) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace nolvo::testing
