// The folder lock of a trigger agent: the file ".nolvo.lock" at the top of the watched folder names the holding
// process and carries a time stamp in milliseconds, refreshed every half stale duration (30 s) while held. A
// lock file 60 s old or older is abandoned and may be taken over.
//
// Instances of this agent decide about the lock one at a time: every read-decide-write runs under an flock of
// the watched folder itself (tried without blocking for about 200 ms; a folder whose flock another process
// holds longer is not acquired this round, its refresh waits for the next tick, and Unlock goes ahead), a missing lock
// file is created exclusively and complete (written to a temporary file that is then hard-linked to the lock name), and
// a rewrite renames a complete temporary file over it, so no reader ever sees a half-written lock file. Lock and Unlock
// may be called from any thread; the refresh is a job on the scheduler's local lane, and Unlock returns once a
// refresh under way has ended.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include "jobs/scheduler.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

inline const Error ErrFolderAlreadyLocked = Error::Sentinel("folder already locked");
// Another process held an flock on the folder throughout the short wait for it: the round is not acquired.
inline const Error ErrFolderBusy = Error::Sentinel("folder is locked by another process");

inline constexpr const char* kLockFileName = ".nolvo.lock";

struct FolderLockerOptions {
  std::chrono::milliseconds staleDuration = std::chrono::seconds(60);
  // The holder id written into the lock file; empty means this process's id.
  std::string id;
  // Whether the folder is there as the bound folder: the lock is not refreshed (written) in a folder that is away,
  // such as the bare mount point of a share. None: always. Called with the locker's mutex held.
  std::function<bool()> folderHere;
};

class FolderLocker {
 public:
  // `scheduler` outlives the locker.
  FolderLocker(std::string dir, Scheduler& scheduler, FolderLockerOptions options = {});
  ~FolderLocker();  // ends the refresher; the lock file is left as it is
  FolderLocker(const FolderLocker&) = delete;
  FolderLocker& operator=(const FolderLocker&) = delete;

  // Ok when this process holds the lock now; ErrFolderAlreadyLocked when another holder's lock is current;
  // ErrFolderBusy when another process holds the folder's flock; the file-system error when the lock file
  // cannot be written. Never waits much longer than 200 ms on other processes.
  Status Lock();
  // Stops refreshing and deletes the lock file if it names this process.
  void Unlock();

  const std::string& Dir() const { return dir_; }
  const std::string& LockFile() const { return lockFile_; }
  const std::string& Id() const { return id_; }

  struct LockContent {
    std::string id;
    std::chrono::system_clock::time_point stamp;
  };
  // Reads and parses the lock file (no folder lock taken; for inspection and tests).
  Result<LockContent> parseLockFile() const;

 private:
  Status writeLockFile(bool exclusive);
  void refresh(const Context& quit);
  // Ends the refresher's ticks; the job is handed out to be cancelled (which waits for a tick under way) once
  // the mutex, which a tick takes, is released.
  Scheduler::JobHandle stopRefresherLocked();

  const std::string dir_;
  const std::string lockFile_;
  const std::string id_;
  const std::chrono::milliseconds staleDuration_;
  const std::function<bool()> folderHere_;

  Scheduler& scheduler_;
  std::mutex mu_;
  Context quit_;
  Scheduler::JobHandle refresher_;
};

}  // namespace nolvo::triggers
