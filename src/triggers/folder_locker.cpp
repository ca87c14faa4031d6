#include "triggers/folder_locker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "fs/os_error.h"
#include "triggers/trigger_folder.h"
#include "util/path.h"

namespace nolvo::triggers {

namespace {

using Clock = std::chrono::system_clock;

// While alive, holds an exclusive flock on the folder, so that instances of this agent decide about the lock
// file one at a time. The flock is only tried, a few times over a short while: any other process may hold an
// flock on the folder (a backup tool, `flock DIR command`) for as long as it likes, and the agent must not wait
// on it. Best effort: on a file system without flock the exclusive create still guards the start.
class FolderFlock {
 public:
  static constexpr int kAttempts = 10;
  static constexpr std::chrono::milliseconds kPause{20};

  explicit FolderFlock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) return;  // no flock here: the exclusive create guards alone
      std::this_thread::sleep_for(kPause);
    }
    busy_ = true;
  }
  ~FolderFlock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
  }
  FolderFlock(const FolderFlock&) = delete;
  FolderFlock& operator=(const FolderFlock&) = delete;

  // Another process held the folder's flock throughout the attempts.
  bool Busy() const { return busy_; }

 private:
  int fd_;
  bool busy_ = false;
};

std::string TemporaryName(const std::string& lockFile) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return fmt::format("{}.{}.{:x}.{}.tmp", lockFile, ::getpid(), salt, counter.fetch_add(1));
}

Status WriteWhole(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(fs::ErrnoText(errno)));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Writes `content` into a new file at `path`; fails when the file exists (`openErrno` then tells why).
Status CreateExclusive(const std::string& path, std::string_view content, int* openErrno = nullptr) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (openErrno != nullptr) *openErrno = errno;
    return Fail(fs::PathError("open", path, errno));
  }
  auto written = WriteWhole(fd, content);
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return Fail(Error::Wrap(fmt::format("write {}", path), written.error()));
  }
  return Ok();
}

bool ParseInt64(std::string_view text, std::int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

FolderLocker::FolderLocker(std::string dir, Scheduler& scheduler, FolderLockerOptions options)
    : dir_(std::move(dir)),
      lockFile_(JoinPath(dir_, kLockFileName)),
      id_(options.id.empty() ? std::to_string(::getpid()) : options.id),
      staleDuration_(options.staleDuration),
      folderHere_(std::move(options.folderHere)),
      scheduler_(scheduler),
      quit_(Context::WithCancel(Context::Background())) {}

FolderLocker::~FolderLocker() {
  Scheduler::JobHandle old;
  {
    std::lock_guard guard(mu_);
    old = stopRefresherLocked();
  }
  old.Cancel();
}

Result<FolderLocker::LockContent> FolderLocker::parseLockFile() const {
  const int fd = ::open(lockFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::PathError("open", lockFile_, errno));
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  auto nextLine = [&text, pos = std::size_t{0}]() mutable {
    if (pos >= text.size()) return std::string_view();
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  LockContent content;
  content.id = std::string(nextLine());
  const std::string_view stampText = nextLine();
  std::int64_t millis = 0;
  if (!ParseInt64(stampText, millis)) {
    return Fail("invalid lock time stamp \"{}\"", stampText);
  }
  content.stamp = Clock::time_point(std::chrono::milliseconds(millis));
  return content;
}

Status FolderLocker::writeLockFile(bool exclusive) {
  const std::string content = fmt::format("{}\n{}", id_, NowMillis());
  const std::string temporary = TemporaryName(lockFile_);
  if (auto s = CreateExclusive(temporary, content); !s) return s;

  if (!exclusive) {
    if (::rename(temporary.c_str(), lockFile_.c_str()) != 0) {
      const int err = errno;
      ::unlink(temporary.c_str());
      return Fail(fs::PathError("rename", lockFile_, err));
    }
    return Ok();
  }

  // A hard link appears under the lock name complete, and only if the name is free.
  const int linked = ::link(temporary.c_str(), lockFile_.c_str());
  const int err = linked == 0 ? 0 : errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return Ok();
  if (err == EEXIST) return Fail(ErrFolderAlreadyLocked);
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
    // File systems without hard links: an exclusive create, written at once.
    int openErrno = 0;
    auto created = CreateExclusive(lockFile_, content, &openErrno);
    if (!created && openErrno == EEXIST) return Fail(ErrFolderAlreadyLocked);
    return created;
  }
  return Fail(fs::PathError("link", lockFile_, err));
}

Status FolderLocker::Lock() {
  Scheduler::JobHandle old;
  const Status locked = [&]() -> Status {
    std::lock_guard guard(mu_);
    FolderFlock folder(dir_);
    if (folder.Busy()) return Fail(ErrFolderBusy);

    bool missing = false;
    if (auto current = parseLockFile()) {
      const auto age = Clock::now() - current->stamp;
      if (age < staleDuration_) {
        if (current->id == id_) return Ok();
        return Fail(ErrFolderAlreadyLocked);
      }
    } else {
      missing = fs::IsNotExist(current.error());
    }

    if (auto written = writeLockFile(missing); !written) return written;

    old = stopRefresherLocked();
    const auto every = staleDuration_ / 2;
    refresher_ =
        scheduler_.Every(quit_, every, [this, quit = quit_](const Context&) { refresh(quit); },
                         {.firstAfter = every, .group = FolderJobGroup(dir_)});
    return Ok();
  }();
  old.Cancel();  // outside the mutex that a tick under way is waiting for
  return locked;
}

void FolderLocker::refresh(const Context& quit) {
  std::lock_guard guard(mu_);
  // A release that raced with this tick has already deleted the file; it must not come back.
  if (quit.Cancelled()) return;
  if (folderHere_ && !folderHere_()) return;  // the lock file on the share is refreshed once it is back
  FolderFlock folder(dir_);
  if (folder.Busy()) return;  // the next tick tries again; the lock file is good for a whole stale duration
  if (auto current = parseLockFile()) {
    // Another instance took the folder over while our refreshes failed: its lock is not ours to overwrite.
    if (current->id != id_ && Clock::now() - current->stamp < staleDuration_) return;
  }
  IgnoreError(writeLockFile(false), "a failed refresh is tried again at the next tick");
}

Scheduler::JobHandle FolderLocker::stopRefresherLocked() {
  quit_.Cancel();
  quit_ = Context::WithCancel(Context::Background());
  return std::move(refresher_);
}

void FolderLocker::Unlock() {
  Scheduler::JobHandle old;
  {
    std::lock_guard guard(mu_);
    old = stopRefresherLocked();
    // Without the folder's flock the release goes ahead all the same: a lock file that names this process is
    // fresh, so no other instance is about to take it over.
    FolderFlock folder(dir_);
    if (auto current = parseLockFile(); current && current->id == id_) ::unlink(lockFile_.c_str());
  }
  // Cancelled here, outside the mutex that a refresher in the middle of a tick is waiting for.
  old.Cancel();
}

}  // namespace nolvo::triggers
