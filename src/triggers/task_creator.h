// The task creation loop of one trigger agent: about once a second it takes the trigger's pending records,
// uploads each file as a new task of the trigger's project, moves the file into "processing" (under a free
// name), records the task as "running" under the file's new path and adds a "trigger-success" event. Only the
// service's refusal of the file itself (a 4xx answer to the upload other than 401, 403, 404, 408 and 429)
// marks it "failed" and files it into "failed"; a vanished file is marked "failed"; every other failure
// (authentication, those statuses, 5xx, transport) holds the file back for 120 seconds and tries again.
// Runs on the agent's creator thread; the per-file step keeps no state between files.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "logging/logger.h"
#include "triggers/hold_back_cache.h"
#include "triggers/ports.h"
#include "triggers/unmovable_files.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

struct TaskCreatorOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  std::chrono::nanoseconds holdBack = std::chrono::seconds(120);
  HoldBackCache::Clock clock;  // steady_clock when empty
};

struct TaskCreatorDependencies {
  std::shared_ptr<TaskUploader> uploader;
  std::shared_ptr<EventRecorder> events;
  std::shared_ptr<PendingTaskStore> store;
};

class TaskCreator {
 public:
  // `logger` is the agent's logger (with "project" and "trigger").
  TaskCreator(TaskCreatorDependencies deps, logging::Logger logger, std::shared_ptr<SharedTrigger> trigger,
              std::shared_ptr<UnmovableFiles> unmovable, TaskCreatorOptions options = {});

  // Runs passes until `ctx` is cancelled, with a fresh hold-back cache; an unexpected failure of the loop itself
  // ends it for good.
  void CreateTasksForPendingFilesContinuously(const Context& ctx) const;
  // One pass over the pending records; files in `heldBack` are skipped, files that failed for a passing reason
  // are added to it.
  Status createTasksForPendingFilesOnce(const Context& ctx, HoldBackCache& heldBack) const;
  // Uploads one file and files it into "processing".
  Status createTaskForPendingFile(const Context& ctx, const std::string& path, const std::string& projectId) const;

  // Run once the folder is locked and before the loops start: every file in "processing" is either followed
  // or put back to be uploaded again. A file whose record is in progress is left to the status monitor; one
  // whose record holds a final state is filed into its outcome folder; any other (a crash came between its
  // move and its record) goes back to the top under a free name. Pending records of this trigger whose file
  // is gone are forgotten, so that a file put back under another name does not leave a record behind that
  // would be marked "failed".
  void ReconcileFolder(const std::string& folder) const;

  HoldBackCache NewHoldBackCache() const { return HoldBackCache(options_.holdBack, options_.clock); }

 private:
  void markFailed(const std::string& path, const std::string& movedTo) const;
  std::string moveRejectedFile(const std::string& path) const;

  TaskCreatorDependencies deps_;
  logging::Logger logger_;
  std::shared_ptr<SharedTrigger> trigger_;
  std::shared_ptr<UnmovableFiles> unmovable_;
  TaskCreatorOptions options_;
};

}  // namespace nolvo::triggers
