#include "fs/atomic_write.h"

#include "fs/os_error.h"

#include <cerrno>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace nolvo::fs {

namespace {

// A name no other writer picks: the target's name with a random suffix, hidden by a leading dot.
std::string TemporarySibling(const std::filesystem::path& target) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(8, '0');
  for (char& ch : suffix) ch = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
  return (target.parent_path() / ("." + target.filename().string() + ".tmp-" + suffix)).string();
}

// 0 on success, otherwise the errno of the failed write.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Makes the rename itself durable; a failure here does not undo the replacement, so it is not reported.
void SyncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::filesystem::path target(path);
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = TemporarySibling(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(PathError("open", path, errno));
  }
  if (fd < 0) return Fail(PathError("open", path, EEXIST));

  auto discard = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Fail(PathError(op, path, err));
  };
  if (const int err = WriteAll(fd, bytes); err != 0) return discard("write", err);
  if (::fsync(fd) != 0) return discard("sync", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return discard("close", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard("rename", errno);
  SyncFolder(target.parent_path());
  return Ok();
}

}  // namespace nolvo::fs
