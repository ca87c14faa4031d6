// The kernel's change notices (inotify) for the top level of watched folders, so that a folder's discovery runs
// when something arrives instead of listing an unchanged folder every few seconds. One instance serves the whole
// agent: one inotify descriptor and one reader thread, whatever the number of folders.
//
// A watch tells its owner, through a callback on the reader thread, that something changed at the folder's top
// level: an entry that the owner cares about (its name filter) appeared, was written and closed, moved in or had
// its times changed ("entries"), or was only written to ("writes": a file still being copied). Notices come in
// batches at most every `batchPause`, so a folder written to without pause costs a few callbacks a second.
//
// Notices can stop being complete: the kernel's queue overflowed (every watch has then lost notices), or the
// folder itself was removed, moved away, replaced or unmounted (its watch is gone). The watch then says "lost",
// once, and stays lost until its owner arms it again; the owner lists the folder to catch up. Only file systems
// whose changes all pass through this kernel send complete notices (see file_system_kind.h); for the others the
// owner keeps listing.
//
// Threads: Add, Arm and a watch's destruction may be called from any thread. The callbacks run on the reader
// thread with the instance's mutex held: a watch's destruction waits for its callback, and a callback must not
// add or remove watches.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "logging/logger.h"
#include "util/error.h"

namespace nolvo::fs {

enum class FolderNotice {
  Entries,  // an entry appeared, was closed after writing, moved in or had its times changed
  Writes,   // only writes into entries that were there
  Lost,     // notices were lost or the watch ended: the folder must be listed, and the watch armed again
};

struct FolderNoticesOptions {
  // The least time between two batches of notices.
  std::chrono::milliseconds batchPause{100};
  // Adds a watch as inotify_add_watch does; tests stand in a kernel whose watch limit is used up.
  std::function<int(int fd, const char* path, std::uint32_t mask)> addWatch;
};

class FolderNotices {
 public:
  class Watch;
  using Callback = std::function<void(FolderNotice)>;
  using NameFilter = std::function<bool(std::string_view name)>;

  explicit FolderNotices(logging::Logger logger, FolderNoticesOptions options = {});
  ~FolderNotices();  // every watch must be gone by then
  FolderNotices(const FolderNotices&) = delete;
  FolderNotices& operator=(const FolderNotices&) = delete;

  // Watches the top level of `folder` for entries whose names `relevant` accepts. Fails when the kernel gives no
  // watch (the per-user limit of watches, a missing folder, no inotify instance); the folder is then listed.
  Result<std::unique_ptr<Watch>> Add(const std::string& folder, NameFilter relevant, Callback notice);

 private:
  friend class Watch;
  void readLoop(std::stop_token stop);
  // Sorts one read's notices into the watches' pending kinds; under mu_.
  void sortLocked(const char* bytes, std::size_t size);
  Status armLocked(Watch& watch);
  void removeLocked(Watch& watch);

  logging::Logger logger_;
  FolderNoticesOptions options_;
  int fd_ = -1;      // the inotify descriptor, non-blocking; -1 when the kernel gave none
  int wakeFd_ = -1;  // an eventfd that ends the reader's wait at destruction
  std::mutex mu_;
  std::unordered_map<int, Watch*> byDescriptor_;
  bool overflowSaid_ = false;
  std::jthread reader_;
};

class FolderNotices::Watch {
 public:
  ~Watch();  // removes the watch; returns once its callback does not run
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // True once notices of the folder may have been missed (see above), until Arm.
  bool Lost() const;
  // Watches the folder (its path now) again after a loss. Fails as Add does.
  Status Arm();

 private:
  friend class FolderNotices;
  Watch(FolderNotices& owner, std::string folder, NameFilter relevant, Callback notice)
      : owner_(owner), folder_(std::move(folder)), relevant_(std::move(relevant)), notice_(std::move(notice)) {}

  FolderNotices& owner_;
  const std::string folder_;
  const NameFilter relevant_;
  const Callback notice_;
  // Under the owner's mutex:
  int descriptor_ = -1;
  bool lost_ = false;
  bool entries_ = false;  // pending for the next batch
  bool writes_ = false;
  bool lostPending_ = false;
};

}  // namespace nolvo::fs
