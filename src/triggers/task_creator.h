// The task creation loop of one trigger agent: about once a second it takes the trigger's pending records,
// uploads each file as a new task of the trigger's project, moves the file into "processing" (under a free
// name), records the task as "running" under the file's new path and adds a "trigger-success" event. Only the
// service's refusal of the file itself (a 4xx answer to the upload other than 401, 403, 404, 408 and 429)
// marks it "failed" and files it into "failed"; a vanished file is marked "failed"; every other failure
// (authentication, those statuses, 5xx, transport) holds the file back for 120 seconds and tries again. A file
// that changed while it was uploaded (the upload was cut, so the service made no task) stays pending and is
// uploaded once it has settled again by the discovery's rule.
//
// Pace: a pass as soon as a record of the trigger became pending (the ledger wakes the creator: discovery recorded
// files, the service put a task back, another program wrote the database), and then every second while a pass
// finds work that is due. A creator whose every pending file is held back (or that has none) waits to be woken,
// or for the first hold-back to run out.
//
// Threads: the passes are a job on the scheduler's upload lane, so that slow uploads hold up no status check,
// export, discovery or lock refresh. A pass uploads up to `uploadsAtOnce` of its files at once, each file's whole
// step (upload, move, record, event, or the handling of its failure) as an item of a batch on that lane; the pass
// ends when every step it started has ended, so a file is
// never in two uploads and the next pass reads records that no upload is still writing. The per-file step keeps
// no state between files and shares only the store, the folder (whose moves never replace a file), the
// unmovable-files list and, under the pass's lock, the hold-back cache.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging/logger.h"
#include "jobs/scheduler.h"
#include "triggers/file_records.h"
#include "triggers/hold_back_cache.h"
#include "triggers/readiness.h"
#include "triggers/unmovable_files.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

struct TaskCreatorOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  std::chrono::nanoseconds holdBack = std::chrono::seconds(120);
  Clock clock;
  // Uploads of one pass that may run at once. Each upload waits mostly on the service, so a few side by side
  // keep the line busy; a small bound keeps one trigger from flooding the service or the machine.
  int uploadsAtOnce = 4;
  // Discovery's readiness rule, shared with it: what it saw of a file is what the upload sends, and a file that
  // changed under its upload settles again by it. None: each upload sends the file as it is at its open.
  std::shared_ptr<FileReadiness> readiness;
  // Whether the folder is there as the bound folder: while it is away nothing is uploaded from it, and a file
  // that cannot be found in it is not marked "failed". None: always.
  std::function<bool()> folderHere;
};

class TaskCreator {
 public:
  // `logger` is the agent's logger (with "project" and "trigger").
  TaskCreator(CreatorRecords& records, TaskUploader& uploader, logging::Logger logger,
              std::shared_ptr<SharedTrigger> trigger, std::shared_ptr<UnmovableFiles> unmovable,
              TaskCreatorOptions options = {});

  // The task creation job, with a fresh hold-back cache: a pass at once and then at the pace above, until the job
  // is cancelled. `ctx` aborts the uploads of the pass under way. Wake reaches the latest job started.
  Scheduler::JobHandle Start(Scheduler& scheduler, const Context& ctx);
  // Runs the job's next pass soon.
  void Wake();
  // One pass over the trigger's pending files: the hold-backs that ran out end, files in `heldBack` are skipped,
  // files that failed for a passing reason are added to it. Returns once every upload it started has ended;
  // cancelling `ctx` aborts the uploads under way and starts no more. The uploads run side by side as a batch on
  // `batches`. The result is how many files were due (pending and not held back); an error when the pending
  // files could not be read.
  Result<std::size_t> CreateTasksOnce(const Context& ctx, HoldBackCache& heldBack, Scheduler& batches) const;
  // Run once the folder is locked and before the loops start: every file in "processing" is either followed
  // or put back to be uploaded again. A file whose record is in progress is left to the status monitor; one
  // whose record holds a final state is filed into its outcome folder; any other (a crash came between its
  // move and its record) goes back to the top under a free name. Pending records of this trigger whose file
  // is gone are forgotten, so that a file put back under another name does not leave a record behind that
  // would be marked "failed".
  void ReconcileFolder(const std::string& folder) const;

 private:
  // Uploads one file and files it into "processing".
  Status createTaskForPendingFile(const Context& ctx, const std::string& path, const std::string& projectId) const;
  // What one start's job keeps between its runs.
  struct Run {
    HoldBackCache heldBack;
    bool idle = false;  // the last pass found nothing due
  };
  // One run of the job; the pause before the next.
  std::chrono::nanoseconds pass(const Context& ctx, Run& run, Scheduler& scheduler);
  // The pause of a job with nothing due: until woken, or until the first hold-back runs out.
  std::chrono::nanoseconds idlePause(const HoldBackCache& heldBack) const;
  // The step of one file within a pass, failure handling included; how long the file is to be held back, none
  // when it is not.
  std::optional<std::chrono::nanoseconds> createTaskAndClassify(const Context& ctx, const std::string& path,
                                                                const std::string& projectId) const;
  // The hold-back of a file that is to settle again.
  std::chrono::nanoseconds settleHoldBack() const;
  void markFailed(const std::string& path, const std::string& movedTo) const;
  std::string moveRejectedFile(const std::string& path) const;

  CreatorRecords& records_;
  TaskUploader& uploader_;
  logging::Logger logger_;
  std::shared_ptr<SharedTrigger> trigger_;
  std::shared_ptr<UnmovableFiles> unmovable_;
  TaskCreatorOptions options_;

  std::mutex jobMu_;
  JobRef job_;  // of the latest start, for Wake
  std::atomic<bool> woken_{false};  // Wake was called since the job's last run began
  // The registration with the records' wakes; last, so that it goes first and no wake comes after the rest.
  std::shared_ptr<void> watched_;
};

}  // namespace nolvo::triggers
