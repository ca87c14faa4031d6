#include "fs/folder_notices.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "fs/os_error.h"

namespace nolvo::fs {
namespace {

// What a folder's discovery needs to hear about; the entries' removal and moves out are not among them (a gone
// file needs no decision). The watch follows the folder's inode: its removal, move or unmount ends it.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;
constexpr std::uint32_t kWatchMask = kEntryEvents | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kWatchEnded = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

FolderNotices::FolderNotices(logging::Logger logger, FolderNoticesOptions options)
    : logger_(std::move(logger)), options_(std::move(options)) {
  if (!options_.addWatch) {
    options_.addWatch = [](int fd, const char* path, std::uint32_t mask) { return ::inotify_add_watch(fd, path, mask); };
  }
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    logger_.Warn("Change notices of the file system are not available - every folder is listed every interval",
                 {logging::F("error", ErrnoText(errno))});
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  reader_ = std::jthread([this](std::stop_token stop) { readLoop(stop); });
}

FolderNotices::~FolderNotices() {
  if (reader_.joinable()) {
    reader_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    reader_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FolderNotices::Watch>> FolderNotices::Add(const std::string& folder, NameFilter relevant,
                                                                 Callback notice) {
  std::unique_ptr<Watch> watch(new Watch(*this, folder, std::move(relevant), std::move(notice)));
  std::lock_guard lock(mu_);
  if (auto armed = armLocked(*watch); !armed) return Fail(armed.error());
  return watch;
}

Status FolderNotices::armLocked(Watch& watch) {
  if (fd_ < 0) return Fail("inotify: no instance");
  const int wd = options_.addWatch(fd_, watch.folder_.c_str(), kWatchMask);
  if (wd < 0) {
    const int err = errno;
    if (err == ENOSPC) return Fail("inotify_add_watch {}: the limit of watches is reached", watch.folder_);
    return Fail(PathError("inotify_add_watch", watch.folder_, err));
  }
  // The same inode may come back under the descriptor it had (a watch that was only marked lost).
  if (watch.descriptor_ >= 0 && watch.descriptor_ != wd) byDescriptor_.erase(watch.descriptor_);
  watch.descriptor_ = wd;
  watch.lost_ = false;
  watch.lostPending_ = false;
  byDescriptor_[wd] = &watch;
  return Ok();
}

void FolderNotices::removeLocked(Watch& watch) {
  if (watch.descriptor_ < 0) return;
  auto it = byDescriptor_.find(watch.descriptor_);
  if (it != byDescriptor_.end() && it->second == &watch) {
    byDescriptor_.erase(it);
    if (!watch.lost_) ::inotify_rm_watch(fd_, watch.descriptor_);
  }
  watch.descriptor_ = -1;
}

void FolderNotices::readLoop(std::stop_token stop) {
  // Room for many notices at once; each is a header and a name of at most NAME_MAX bytes.
  std::vector<char> buffer(64 * 1024);
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (stop.stop_requested()) break;
    {
      std::lock_guard lock(mu_);
      for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n <= 0) break;
        sortLocked(buffer.data(), static_cast<std::size_t>(n));
      }
      for (auto& [wd, watch] : byDescriptor_) {
        const bool lost = std::exchange(watch->lostPending_, false);
        const bool entries = std::exchange(watch->entries_, false);
        const bool writes = std::exchange(watch->writes_, false);
        if (lost) {
          watch->notice_(FolderNotice::Lost);
        } else if (entries) {
          watch->notice_(FolderNotice::Entries);
        } else if (writes) {
          watch->notice_(FolderNotice::Writes);
        }
      }
      // Ended watches leave the table once said; their owners arm them anew.
      std::erase_if(byDescriptor_, [](const auto& entry) { return entry.second->lost_; });
    }
    // The notices that arrive meanwhile wait in the kernel's queue and come as the next batch.
    pollfd wake{wakeFd_, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(options_.batchPause.count()));
  }
}

void FolderNotices::sortLocked(const char* bytes, std::size_t size) {
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= size) {
    const auto* event = reinterpret_cast<const inotify_event*>(bytes + at);
    at += sizeof(inotify_event) + event->len;
    if (event->mask & IN_Q_OVERFLOW) {
      // Any folder may have missed notices. Said once: a folder that keeps overflowing is listed each time.
      if (!std::exchange(overflowSaid_, true))
        logger_.Warn("Too many changes at once for the file system's notices - every watched folder is listed again");
      for (auto& [wd, watch] : byDescriptor_) watch->lostPending_ = true;
      continue;
    }
    auto it = byDescriptor_.find(event->wd);
    if (it == byDescriptor_.end()) continue;
    Watch& watch = *it->second;
    if (event->mask & kWatchEnded) {
      if (!watch.lost_) ::inotify_rm_watch(fd_, event->wd);  // a move keeps the kernel's watch: end it
      watch.lost_ = true;
      watch.lostPending_ = true;
      continue;
    }
    const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view{};
    if (name.empty() || !watch.relevant_(name)) continue;
    if (event->mask & kEntryEvents) {
      watch.entries_ = true;
    } else if (event->mask & IN_MODIFY) {
      watch.writes_ = true;
    }
  }
}

FolderNotices::Watch::~Watch() {
  std::lock_guard lock(owner_.mu_);
  owner_.removeLocked(*this);
}

bool FolderNotices::Watch::Lost() const {
  std::lock_guard lock(owner_.mu_);
  return lost_ || lostPending_;
}

Status FolderNotices::Watch::Arm() {
  std::lock_guard lock(owner_.mu_);
  return owner_.armLocked(*this);
}

}  // namespace nolvo::fs
