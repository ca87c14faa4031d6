/*
 * Writes new content to a temporary file in the target's folder and renames it into place once it
 * is on disk. A writer comes from Create, which works with full paths, or CreateIn, which works
 * relative to its own folder descriptor; both then share Write, Reset and Commit. Until Commit
 * succeeds the target is untouched, and Discard or the destructor removes the temporary file. A
 * separate walk clears short-named temporary files that a killed process could not remove.
 */
#include "fs/atomic_write.h"

#include "fs/os_error.h"

#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nolvo::fs {

namespace {

// A name no other writer picks: the target's name with a random suffix, hidden by a leading dot.
std::string TemporarySibling(const std::filesystem::path& target) {
  // One generator per thread, so concurrent writers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(8, '0');
  // The array's size counts its closing NUL, hence the minus one: 37 - 1 = 36 characters to pick
  // from.
  for (char& ch : suffix) ch = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
  // Built by appending: `"." + text` trips GCC 12's false overlap warning (-Wrestrict) at -O3.
  std::string name(1, '.');
  name += target.filename().string();
  name += ".tmp-";
  name += suffix;
  return (target.parent_path() / name).string();
}

// A hidden name of fixed length, whatever the target's name: ".nolvo-" and eight random characters.
std::string ShortTemporaryName() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".nolvo-00000000.tmp";
  // Positions 7 to 14 are the eight zeros after ".nolvo-". IsShortTemporaryName checks this same
  // layout, so the two must change together.
  for (std::size_t i = 7; i < 15; ++i) name[i] = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
  return name;
}

// Takes ownership of `dirFd`: it is closed on every path, by closedir once fdopendir has
// succeeded. Depth 0 cleans this folder alone, depth 1 its direct subfolders too.
int RemoveTemporaryFilesIn(int dirFd, int depth) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return 0;
  }
  int removed = 0;
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The entry itself is examined, not what it points to, so a symbolic link counts as neither
    // folder nor regular file and is passed over.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
    } else if (S_ISREG(st.st_mode) && IsShortTemporaryName(name) && ::unlinkat(dirFd, entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  if (depth > 0) {
    for (const std::string& folder : folders) {
      // Opened relative to this folder, whose descriptor therefore stays open during the descent;
      // `depth` also bounds how many are open at once. O_NOFOLLOW refuses a folder that was
      // exchanged for a link since it was examined.
      const int sub = ::openat(dirFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (sub >= 0) removed += RemoveTemporaryFilesIn(sub, depth - 1);
    }
  }
  ::closedir(dir);
  return removed;
}

// 0 on success, otherwise the errno of the failed write.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part: if 4 of 10 bytes went out, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Makes the rename itself durable; a failure here does not undo the replacement, so it is not reported.
void SyncFolder(int dirFd) { ::fsync(dirFd); }

void SyncFolder(const std::filesystem::path& folder) {
  // A bare file name such as "a.txt" has an empty parent path, which means the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<std::shared_ptr<AtomicFileWriter>> AtomicFileWriter::Create(const std::string& path, mode_t mode) {
  const std::filesystem::path target(path);
  std::string temp;
  int fd = -1;
  // O_EXCL makes open fail on an existing name instead of reusing that file; only this clash is
  // worth another name, up to 16 times.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = TemporarySibling(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  if (fd < 0) return Fail(PathError("open", path, EEXIST));
  return std::shared_ptr<AtomicFileWriter>(new AtomicFileWriter(path, AT_FDCWD, path, std::move(temp), fd));
}

Result<std::shared_ptr<AtomicFileWriter>> AtomicFileWriter::CreateIn(const FolderBeneath& folder,
                                                                     const std::string& name, mode_t mode) {
  const std::string path = (std::filesystem::path(folder.Path()) / name).string();
  // A slash or ".." would let the name lead out of the folder the descriptor stands for.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail("'{}' is not a file name", name);
  }
  // The writer gets its own duplicate, so it does not depend on how long `folder` keeps its
  // descriptor open.
  const int dirFd = ::fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0);
  if (dirFd < 0) return Fail(PathError("open", folder.Path(), errno));
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = ShortTemporaryName();
    fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(dirFd);
      return Fail(PathError("open", path, err));
    }
  }
  if (fd < 0) {
    ::close(dirFd);
    return Fail(PathError("open", path, EEXIST));
  }
  return std::shared_ptr<AtomicFileWriter>(new AtomicFileWriter(path, dirFd, name, std::move(temp), fd));
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!committed_) {
    if (fd_ >= 0) ::close(fd_);
    ::unlinkat(dirFd_, temp_.c_str(), 0);
  }
  // AT_FDCWD is negative, so only a real folder descriptor is closed.
  if (dirFd_ >= 0) ::close(dirFd_);
}

// Ends the writer after a failed Commit step: the temporary file goes, and later calls fail with
// EBADF because `fd_` is -1. `err` arrives by value, so the cleanup cannot change the reported
// reason.
Status AtomicFileWriter::Discard(std::string_view op, int err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlinkat(dirFd_, temp_.c_str(), 0);
  committed_ = true;  // nothing left to remove
  return Fail(PathError(op, path_, err));
}

Status AtomicFileWriter::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail(PathError("write", path_, EBADF));
  // The temporary file stays after a failed write, so the caller can Reset and start again or drop
  // the writer.
  if (const int err = WriteAll(fd_, bytes); err != 0) return Fail(PathError("write", path_, err));
  return Ok();
}

Status AtomicFileWriter::Reset() {
  if (fd_ < 0) return Fail(PathError("write", path_, EBADF));
  // Truncating does not move the write position. Without the seek, a writer that had written 100
  // bytes would start again at offset 100, behind 100 zero bytes.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return Fail(PathError("truncate", path_, errno));
  return Ok();
}

Status AtomicFileWriter::Commit() {
  if (fd_ < 0) return Fail(PathError("rename", path_, EBADF));
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (::fsync(fd_) != 0) return Discard("sync", errno);
  const int closed = ::close(fd_);
  // Cleared before the result is checked, so that Discard does not close the same number again,
  // which another thread may have been given by then.
  fd_ = -1;
  if (closed != 0) return Discard("close", errno);
  // A rename replaces whatever entry has the target's name, a symbolic link included, and never writes through
  // it.
  if (::renameat(dirFd_, temp_.c_str(), dirFd_, target_.c_str()) != 0) return Discard("rename", errno);
  // The temporary name no longer exists, so the destructor has nothing to remove.
  committed_ = true;
  if (dirFd_ >= 0) {
    SyncFolder(dirFd_);
  } else {
    SyncFolder(std::filesystem::path(path_).parent_path());
  }
  return Ok();
}

Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  auto writer = AtomicFileWriter::Create(path, mode);
  if (!writer) return Fail(writer.error());
  // Returning early drops the only reference to the writer, whose destructor removes the temporary
  // file.
  if (auto wrote = (*writer)->Write(bytes); !wrote) return wrote;
  return (*writer)->Commit();
}

Status WriteFileAtomicallyIn(const FolderBeneath& folder, const std::string& name, std::string_view bytes,
                             mode_t mode) {
  auto writer = AtomicFileWriter::CreateIn(folder, name, mode);
  if (!writer) return Fail(writer.error());
  if (auto wrote = (*writer)->Write(bytes); !wrote) return wrote;
  return (*writer)->Commit();
}

bool IsShortTemporaryName(std::string_view name) {
  // 19 is 7 for ".nolvo-", 8 random characters and 4 for ".tmp"; checking it first keeps the
  // substring below in range.
  if (name.size() != 19 || !name.starts_with(".nolvo-") || !name.ends_with(".tmp")) return false;
  for (char ch : name.substr(7, 8)) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  }
  return true;
}

Result<int> RemoveLeftTemporaryFiles(const std::string& root, int depth) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  // Only an unreadable root is an error; unreadable folders below it just add nothing to the
  // count.
  if (fd < 0) return Fail(PathError("open", root, errno));
  return RemoveTemporaryFilesIn(fd, depth);
}

}  // namespace nolvo::fs
