// The discovery loop of one trigger agent: it lists the watched folder's files of the supported types and records
// each new one as "pending" in the file task state store once it has stopped changing: its size and modification
// time must be the same at two looks at least `settle` (3 s) apart, and a PDF must also end with its end-of-file
// marker, so that a file still being copied in is left alone (the rule is FileReadiness's, shared with the agent's
// task creator). Which listed files are pending already it asks the records (the ledger answers from memory); it
// only reports the new ones, and uploads nothing (the agent's task creator does, woken by the ledger). Its passes
// are a job on the scheduler; RecordNewFilesOnce is the one pass, which tests call directly.
//
// When to list: a folder on a local file system is watched through the agent's change notices (`notices`), and
// a notice wakes the loop at once; it lists the folder then, again when a file it has looked at is due for its
// second look, and at least every `fullListingInterval` for what no notice tells of (a share mounted over the
// folder, changes below an overlay's upper layer). A folder without notices (a network share or FUSE file system,
// a used-up watch limit, no `notices` given) is listed every `interval`, as is one whose notices were lost (a queue
// overflow, the folder moved, removed or replaced) until its watch is armed again at the next pass.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/folder_files.h"
#include "fs/folder_notices.h"
#include "logging/logger.h"
#include "jobs/scheduler.h"
#include "triggers/file_records.h"
#include "triggers/readiness.h"
#include "triggers/skipped_entries.h"
#include "triggers/unmovable_files.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

struct FileDiscoveryOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(5);
  // How long a file's size and modification time must stay the same before it is recorded; zero records a
  // file at its first look.
  std::chrono::nanoseconds settle = std::chrono::seconds(3);
  Clock clock;
  // The rule, when it is shared (the agent's task creator uses it for a file that changed under its upload);
  // none: discovery has its own, with `settle` and `clock`.
  std::shared_ptr<FileReadiness> readiness;
  // The agent's change notices; without them the folder is listed every interval. Outlives the discovery.
  fs::FolderNotices* notices = nullptr;
  std::chrono::nanoseconds fullListingInterval = std::chrono::seconds(60);
  // Whether the folder is there as the bound folder; a pass finds nothing in a folder that is away. None: always.
  std::function<bool()> folderHere;
};

class FileDiscovery {
 public:
  // `folder` is the folder the agent locked (the record's folder when the agent was built); `logger` is the
  // application's logger, without the agent's fields.
  FileDiscovery(logging::Logger logger, std::shared_ptr<SharedTrigger> trigger, std::string folder,
                DiscoveryRecords& records, std::shared_ptr<UnmovableFiles> unmovable,
                FileDiscoveryOptions options = {});

  // The discovery job: a pass at once and then as said above, until the job is cancelled. `ctx` ends the pass
  // under way.
  Scheduler::JobHandle Start(Scheduler& scheduler, const Context& ctx) const;
  // Ends the folder's watch once the job has ended; the next Start watches it again.
  void Stopped() const;
  // One pass over the folder: lists it and records the files that are new and have settled as pending.
  Status RecordNewFilesOnce(const Context& ctx) const;

 private:
  // The job's run: a pass when one is due, and the pause before the next run.
  std::chrono::nanoseconds run(const Context& ctx) const;
  // Whether the folder is to be listed now; watches it when it can and is not yet.
  bool listingDue() const;
  // Watches the folder (again); false when it is to be listed every interval instead, said once per reason.
  bool watchLocked() const;
  void wake() const;
  // Whether the listed file is to be recorded as pending now.
  bool isNewFile(const std::string& path) const;
  // Records the files as pending, together when the ledger can (a pass's new files cost one commit), else or
  // after that failed one by one.
  void recordPending(const std::vector<std::string>& paths) const;
  void forgetUnlisted(const fs::FolderListing& listing) const;

  logging::Logger logger_;
  std::shared_ptr<SharedTrigger> trigger_;
  std::string folder_;
  DiscoveryRecords& records_;
  std::shared_ptr<UnmovableFiles> unmovable_;
  FileDiscoveryOptions options_;
  std::shared_ptr<FileReadiness> readiness_;
  // The folder's notices (under noticesMutex_): its watch, the folder's identity when it was watched, the reason
  // it is listed every interval (said once), the times of the next full listing and of the next look.
  mutable std::mutex noticesMutex_;
  mutable std::pair<dev_t, ino_t> watchedIdentity_{};
  mutable std::string pollingReason_;
  mutable std::chrono::steady_clock::time_point nextFullListing_{};
  // When a file looked at is due for its next look, as of the last pass.
  mutable std::optional<std::chrono::steady_clock::time_point> nextLookAt_;
  // Set by a notice, taken by the pass that lists.
  mutable std::atomic<bool> noticed_{true};
  // The running job, for notices to wake (under jobMutex_).
  mutable std::mutex jobMutex_;
  mutable JobRef job_;
  // Entries that are not regular files, said once each.
  mutable SkippedEntries skipped_;
  // Last, so that it goes first: its destruction waits for a notice under way, which uses the members above.
  mutable std::unique_ptr<fs::FolderNotices::Watch> watch_;  // under noticesMutex_
};

}  // namespace nolvo::triggers
