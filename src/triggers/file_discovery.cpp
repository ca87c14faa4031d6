#include "triggers/file_discovery.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "fs/directory.h"
#include "fs/file_info.h"
#include "fs/file_system_kind.h"
#include "fs/os_error.h"
#include "fs/folder_files.h"
#include "logging/guard.h"
#include "triggers/supported_files.h"
#include "triggers/trigger_folder.h"

namespace nolvo::triggers {

using logging::F;

FileDiscovery::FileDiscovery(logging::Logger logger, std::shared_ptr<SharedTrigger> trigger, std::string folder,
                             DiscoveryRecords& records, std::shared_ptr<UnmovableFiles> unmovable,
                             FileDiscoveryOptions options)
    : logger_(std::move(logger)),
      trigger_(std::move(trigger)),
      folder_(std::move(folder)),
      records_(records),
      unmovable_(std::move(unmovable)),
      options_(options),
      readiness_(options_.readiness ? options_.readiness
                                    : std::make_shared<FileReadiness>(options_.settle, options_.clock)) {}

Scheduler::JobHandle FileDiscovery::Start(Scheduler& scheduler, const Context& ctx) const {
  noticed_ = true;  // a new run lists the folder at once
  {
    std::lock_guard lock(noticesMutex_);
    nextFullListing_ = {};
  }
  // Known to the notices before its first run, so that no notice of the first pass goes unheard.
  auto job = scheduler.Paced(
      ctx, [this](const Context& jobCtx) { return run(jobCtx); },
      {.firstAfter = Scheduler::kUntilWoken, .group = FolderJobGroup(folder_)});
  {
    std::lock_guard lock(jobMutex_);
    job_ = job.Ref();
  }
  job.Wake();
  return job;
}

void FileDiscovery::Stopped() const {
  {
    std::lock_guard lock(jobMutex_);
    job_ = {};
  }
  std::lock_guard lock(noticesMutex_);
  watch_.reset();
}

void FileDiscovery::wake() const {
  std::lock_guard lock(jobMutex_);
  job_.Wake();
}

std::chrono::nanoseconds FileDiscovery::run(const Context& ctx) const {
  if (options_.notices && options_.folderHere && !options_.folderHere()) {
    // What is at the path now (a bare mount point, say) is not the folder: its notices say nothing of the folder,
    // which is watched afresh once it is back.
    std::lock_guard lock(noticesMutex_);
    watch_.reset();
    return options_.interval;
  }
  if (listingDue()) {
    RunGuarded(logger_, [&] {
      IgnoreError(RecordNewFilesOnce(ctx), "logged by the pass; the next one lists the folder again");
    });
  }
  std::lock_guard lock(noticesMutex_);
  if (!watch_) return options_.interval;
  // Until the next full listing, or the second look at a file looked at once.
  const auto now = options_.clock.Steady();
  auto next = nextFullListing_;
  nextLookAt_ = readiness_->NextLookDueAfter(now);
  if (nextLookAt_) next = std::min(next, *nextLookAt_);
  return std::max<std::chrono::nanoseconds>(next - now, std::chrono::nanoseconds::zero());
}

bool FileDiscovery::listingDue() const {
  if (!options_.notices) return true;  // listed every interval
  std::lock_guard lock(noticesMutex_);
  const auto now = options_.clock.Steady();
  const bool fullListingDue = now >= nextFullListing_;
  // A folder replaced, or a file system mounted over it, sends no notice to the old watch.
  bool rewatch = !watch_ || watch_->Lost();
  if (!rewatch && fullListingDue) {
    struct stat st {};
    rewatch = ::stat(folder_.c_str(), &st) != 0 || std::pair{st.st_dev, st.st_ino} != watchedIdentity_;
  }
  if (rewatch && !watchLocked()) return true;
  const bool noticed = noticed_.exchange(false);  // before the listing: a notice during it asks for another
  const bool looking = nextLookAt_ && now >= *nextLookAt_;
  if (!noticed && !looking && !fullListingDue) return false;
  nextFullListing_ = now + options_.fullListingInterval;
  return true;
}

bool FileDiscovery::watchLocked() const {
  auto polled = [&](std::string reason) {
    watch_.reset();
    if (reason != pollingReason_) {
      logger_.Info("Folder is listed every interval: its changes are not announced",
                   {F("folder", folder_), F("reason", reason)});
      pollingReason_ = std::move(reason);
    }
    return false;
  };
  auto kind = fs::FileSystemKindOf(folder_);
  if (!kind) return polled(kind.error().Text());
  if (!kind->reliableNotices) {
    return polled(fmt::format("its file system ({}) does not announce every change", kind->name));
  }
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0) return polled(fs::PathError("stat", folder_, errno).Text());
  if (watch_) {
    if (auto armed = watch_->Arm(); !armed) return polled(armed.error().Text());
  } else {
    auto added = options_.notices->Add(
        folder_, [](std::string_view name) { return SupportedFiles().Matches(name); },
        [this](fs::FolderNotice) {
          noticed_ = true;
          wake();
        });
    if (!added) return polled(added.error().Text());
    watch_ = std::move(*added);
  }
  watchedIdentity_ = {st.st_dev, st.st_ino};
  if (!pollingReason_.empty()) logger_.Info("Folder changes are announced again", {F("folder", folder_)});
  pollingReason_.clear();
  noticed_ = true;  // what changed before the watch is found by listing
  return true;
}

Status FileDiscovery::RecordNewFilesOnce(const Context& ctx) const {
  if (options_.folderHere && !options_.folderHere()) return Ok();  // the agent says why, once
  auto listing = SupportedFiles().List(folder_);
  if (!listing) {
    logger_.Error(fmt::format("Error getting files from directory '{}': {}", folder_, listing.error().Text()));
    return Fail(listing.error());
  }
  // The records tell which listed files already wait for their upload; only the others are looked at one by one,
  // in listing order. A record that stops being pending during the pass is handled as the per-file decision would
  // handle it: the task creator moves a file away before it records anything else.
  const bool debug = logger_.Enabled(logging::Level::Debug);
  if (debug) listing->Sort();  // every file is logged, in listing order
  std::vector<bool> toDecide;
  // A failed read leaves every file to be decided about one by one.
  if (records_.MarkPending(trigger_->Id(), *listing, toDecide) && toDecide.size() == listing->Size()) {
    toDecide.flip();
  } else {
    toDecide.assign(listing->Size(), true);
  }
  forgetUnlisted(*listing);

  // The new files of the pass are recorded together, in one write, once every file has been decided about.
  std::vector<std::string> toRecord;
  auto decide = [&](std::size_t i) {
    RunGuarded(logger_, [&] {
      std::string path = listing->Path(i);
      if (isNewFile(path)) toRecord.push_back(std::move(path));
    });
  };
  if (debug) {
    for (std::size_t i = 0; i < listing->Size(); ++i) {
      if (!toDecide[i]) {
        logger_.Debug("File is already pending task creation", {F("file", listing->Path(i))});
      } else {
        decide(i);
      }
      if (ctx.Cancelled()) break;
    }
  } else {
    for (const std::uint32_t i : listing->SortedPositions(toDecide)) {
      decide(i);
      if (ctx.Cancelled()) break;
    }
  }
  RunGuarded(logger_, [&] { recordPending(toRecord); });
  return Ok();
}

bool FileDiscovery::isNewFile(const std::string& path) const {
  auto record = records_.Find(path);
  if (record && domain::IsPendingTaskState(record->TaskState)) {
    logger_.Debug("File is already pending task creation", {F("file", path)});
    return false;
  }
  // A file that was uploaded (or rejected) but could not be moved away is not uploaded once more.
  if (record && unmovable_->Holds(path)) {
    logger_.Debug(
        "File was handed to the service before but could not be moved out of the folder - it is not "
        "processed again",
        {F("file", path)});
    return false;
  }

  // A link, FIFO, socket, device or folder is never taken, whatever its name.
  if (skipped_.Skip(path, logger_)) return false;

  // The listing can be older than the record: the task creator moves a file away before it records "running"
  // (or "failed") under the file's new path, so a file that is gone by now has been handled since and must not
  // be recorded as pending.
  if (auto exists = fs::DirectoryOrFileExists(path); exists && !*exists) {
    logger_.Debug("File is no longer in the folder", {F("file", path)});
    return false;
  }

  auto ready = readiness_->Check(path);
  if (!ready) {
    logger_.Error("Error checking EOF marker", {F("file", path), F("error", ready.error())});
    return false;
  }
  if (*ready == FileReadiness::Verdict::Changing) {
    logger_.Debug("File is still changing - no task will be created yet", {F("file", path)});
    return false;
  }
  if (*ready == FileReadiness::Verdict::NoEndMarker) {
    logger_.Debug("EOF marker is not present - no task will be created yet", {F("file", path)});
    return false;
  }
  return true;
}

void FileDiscovery::recordPending(const std::vector<std::string>& paths) const {
  if (paths.empty()) return;
  for (const std::string& path : paths) {
    logger_.Debug(
        "Detected file for processing. This file has not been seen before. Setting file state to 'pending'...",
        {F("file", path)});
  }
  // Each failure is reported with its file.
  records_.RecordPending(paths, trigger_->Id(), [&](std::size_t i, const Status& added) {
    if (!added) {
      logger_.Error("Error adding file to file status store", {F("file", paths[i]), F("error", added.error())});
      return;
    }
    logger_.Debug("Successfully set file state to 'pending'.", {F("file", paths[i])});
  });
}

void FileDiscovery::forgetUnlisted(const fs::FolderListing& listing) const { readiness_->ForgetUnlisted(listing); }

}  // namespace nolvo::triggers
