// The task creation loop of one trigger agent: about once a second it takes the trigger's pending records,
// uploads each file as a new task of the trigger's project, moves the file into "processing", records the task
// as "running" and adds a "trigger-success" event. A file whose upload failed for a passing reason is held back
// for 120 seconds; a file the service rejects, or that has vanished, is marked "failed" (a rejected file is
// also moved into "failed", so that it is not found and uploaded again). Runs on the agent's creator thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "logging/logger.h"
#include "triggers/hold_back_cache.h"
#include "triggers/ports.h"
#include "triggers/shared_trigger.h"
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

  HoldBackCache NewHoldBackCache() const { return HoldBackCache(options_.holdBack, options_.clock); }

 private:
  void markFailed(const std::string& path) const;
  void moveRejectedFile(const std::string& path) const;

  TaskCreatorDependencies deps_;
  logging::Logger logger_;
  std::shared_ptr<SharedTrigger> trigger_;
  std::shared_ptr<UnmovableFiles> unmovable_;
  TaskCreatorOptions options_;
};

}  // namespace nolvo::triggers
