// Writing below a bound folder without ever leaving it. The folder's content is not ours: another user or
// program may have planted a symbolic link anywhere in it, so every folder on the way from the bound folder to
// the file is opened one element at a time, relative to the one before and without following a link
// (O_NOFOLLOW | O_DIRECTORY), and the file is then created and renamed through the last folder's descriptor.
// A link on the way is refused; a link at the file's own name is replaced by the file, never written through.
// Any thread may call these; an open folder is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/error.h"

namespace nolvo::fs {

// The identity of the refusal of a symbolic link on the way to a file.
inline const Error ErrLinkOnTheWay = Error::Sentinel("links are not followed");
// Marks the failure to open the bound folder itself (missing, unmounted, no permission): nothing that was to be
// written is at fault.
struct FolderUnavailable {
  int errnum;
};
inline bool IsFolderUnavailable(const Error& err) { return As<FolderUnavailable>(err) != nullptr; }

// A folder below a bound folder, open for creating files in it.
class FolderBeneath {
 public:
  // Opens `root` (links in its own path are followed: it is the folder the user chose) and below it each element
  // of `relative`, a clean relative path without ".." elements (an empty one or "." is the root itself), creating
  // the missing ones with `mode` (before the file-creation mask). A symbolic link on the way fails with an error
  // that wraps ErrLinkOnTheWay and names it; a failure to open `root` carries FolderUnavailable.
  static Result<FolderBeneath> Open(const std::string& root, std::string_view relative, mode_t mode);

  FolderBeneath(FolderBeneath&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  FolderBeneath& operator=(FolderBeneath&&) = delete;
  FolderBeneath(const FolderBeneath&) = delete;
  FolderBeneath& operator=(const FolderBeneath&) = delete;
  ~FolderBeneath();

  int Fd() const { return fd_; }
  // The folder's path (root joined with the relative path), for messages.
  const std::string& Path() const { return path_; }

 private:
  FolderBeneath(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace nolvo::fs
