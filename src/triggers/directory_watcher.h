// The discovery loop of one trigger agent: every five seconds it lists the watched folder's files of the
// supported types and records each new one as "pending" in the file task state store once it has stopped
// changing: its size and modification time must be the same at two looks at least `settle` (3 s) apart, and a
// PDF must also end with its end-of-file marker, so that a file still being copied in is left alone. It
// uploads nothing (the agent's task creator does, woken through `pendingRecorded`). Its passes are a job on the
// scheduler; the pass may also be called directly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/folder_files.h"
#include "fs/pdf_eof.h"
#include "logging/logger.h"
#include "jobs/scheduler.h"
#include "triggers/file_records.h"
#include "triggers/skipped_entries.h"
#include "triggers/unmovable_files.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

struct DirectoryWatcherOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  // How long a file's size and modification time must stay the same before it is recorded; zero records a
  // file at its first look.
  std::chrono::nanoseconds settle = std::chrono::seconds(3);
  Clock clock;
  // Called after a pass has recorded new pending files (the agent wakes its task creator).
  std::function<void()> pendingRecorded;
};

class DirectoryWatcher {
 public:
  // `folder` is the folder the agent locked (the record's folder when the agent was built); `logger` is the
  // application's logger, without the agent's fields.
  DirectoryWatcher(logging::Logger logger, std::shared_ptr<SharedTrigger> trigger, std::string folder,
                   DiscoveryRecords& records, std::shared_ptr<UnmovableFiles> unmovable,
                   DirectoryWatcherOptions options = {});

  // The discovery job: a pass at once and then every interval, until the job is cancelled. `ctx` ends the
  // pass under way.
  Scheduler::JobHandle Start(Scheduler& scheduler, const Context& ctx) const;
  // One pass over the folder.
  Status AddPendingFilesToStoreOnce(const Context& ctx) const;
  // The decision about one listed file, and its record when it is new.
  void processPendingFile(const std::string& path) const;

 private:
  // Whether the listed file is to be recorded as pending now.
  bool isNewFile(const std::string& path) const;
  // Records the files as pending, together when the ledger can (a pass's new files cost one commit), else or
  // after that failed one by one.
  void recordPending(const std::vector<std::string>& paths) const;
  // Whether the file has looked the same for the settle time; notes what it saw.
  bool hasSettled(const std::string& path) const;
  void forgetUnlisted(const fs::FolderListing& listing) const;
  // Brings the pending paths read at `since` up to date from the paths written after it; false when the store
  // cannot name them or they are too many, and then they must be read again. Called under pendingMutex_.
  bool catchUpLocked(std::uint64_t since) const;

  struct Look {
    std::int64_t size = -1;
    std::int64_t mtimeNanos = 0;
    std::chrono::steady_clock::time_point since;
  };

  logging::Logger logger_;
  std::shared_ptr<SharedTrigger> trigger_;
  std::string folder_;
  DiscoveryRecords& records_;
  std::shared_ptr<UnmovableFiles> unmovable_;
  DirectoryWatcherOptions options_;
  fs::FileEOFMarkerValidator eofValidator_;
  // The pending paths as last read, kept while the store reports no write since or names the paths written
  // since: the listing of that pass, which of its entries were pending (as of pendingAt_), and the store's
  // generation they are current at.
  mutable std::mutex pendingMutex_;
  mutable std::optional<std::uint64_t> pendingAt_;
  mutable fs::FolderListing pendingListing_;
  mutable std::vector<bool> pendingThen_;
  // Entries that are not regular files, said once each.
  mutable SkippedEntries skipped_;
  mutable std::mutex looksMutex_;
  mutable std::unordered_map<std::string, Look> looks_;
};

}  // namespace nolvo::triggers
