#include "triggers/task_status_monitor.h"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "fs/directory.h"
#include "logging/guard.h"
#include "triggers/trigger_folder.h"
#include "util/path.h"

namespace nolvo::triggers {

using logging::F;

TaskStatusMonitor::TaskStatusMonitor(MonitorRecords& records, TaskLister& tasks, Scheduler& scheduler,
                                     logging::Logger logger, TaskStatusMonitorOptions options)
    : records_(records),
      tasks_(tasks),
      scheduler_(scheduler),
      logger_(std::move(logger)),
      options_(options),
      ctx_(Context::WithCancel(Context::Background())) {}

TaskStatusMonitor::~TaskStatusMonitor() { Stop(); }

void TaskStatusMonitor::StartMonitoring() {
  std::lock_guard lock(mu_);
  if (job_ || ctx_.Cancelled()) return;
  job_ = scheduler_.Every(ctx_, options_.interval,
                          [this](const Context&) { RunGuarded(logger_, [&] { CheckForCompletedTasks(); }); },
                          {.lane = Scheduler::Lane::Network});
}

void TaskStatusMonitor::Stop() {
  Scheduler::JobHandle job;
  {
    std::lock_guard lock(mu_);
    ctx_.Cancel();
    job = std::move(job_);
  }
  job.Cancel();  // outside the lock: a cycle under way may start the monitor's callers
}

void TaskStatusMonitor::CheckForCompletedTasks() {
  auto records = records_.InProgress();
  if (!records) {
    logger_.Error("Could not get files to check for completion", {F("error", records.error())});
    return;
  }
  // Nothing of this installation is in progress: the service's task list could change nothing here.
  if (records->empty()) return;
  auto listed = tasks_.ListTasks(ctx_);
  if (!listed) {
    logger_.Error("Could not get tasks to check for completion", {F("error", listed.error())});
    return;
  }
  // The cycle's new states are written together at its end: one commit for the cycle instead of one per file.
  // A file moved on the way keeps its old record until then, as it does until its own write: a crash in between
  // leaves the record in progress, and the next cycle stores the final state without the file.
  std::vector<StateChange> changes;
  std::vector<std::string> taskIds;  // of each change, for its log line
  std::unordered_map<domain::EntityId, const domain::Task*> byId;
  for (const domain::Task& task : *listed) byId.emplace(task.ID, &task);  // the first of equal ids wins

  for (const domain::FileTaskState& record : *records) {
    const auto found = byId.find(record.TaskId);
    if (found == byId.end()) continue;
    const domain::Task& task = *found->second;
    const std::string taskId = task.ID.String();

    std::string movedTo;
    if (const auto outcome = OutcomePlace(StageOf(task.State))) {
      const TriggerFolder folder = TriggerFolder::Owning(record.File);
      // A trigger folder that is away (unmounted, moved for a moment) says nothing about its file: the record
      // stays in progress and the file is filed once the folder is back. Only a file missing from a folder that
      // is there was taken out by the user.
      if (!folder.Present()) {
        if (awayFolders_.insert(folder.Root()).second) {
          logger_.Warn(
              fmt::format("Trigger folder '{}' is missing or not a folder; its finished files are filed "
                          "once it is back",
                          folder.Root()));
        }
        continue;
      }
      if (awayFolders_.erase(folder.Root()) > 0) {
        logger_.Info(fmt::format("Trigger folder '{}' is back", folder.Root()));
      }
      const std::string inProcessing = TriggerFolder::Locate(record);
      auto there = fs::DirectoryOrFileExists(inProcessing);
      if (!there) {
        logger_.Error(
            fmt::format("Could not determine whether file is still in processing folder: {}", there.error().Text()));
        continue;
      }
      if (*there) {
        const std::string target = folder.PathOf(*outcome);
        // The file moves first and its record follows in one write with the final state: a crash in between
        // leaves the record in progress, and the next cycle stores the final state without the file.
        auto moved = folder.MoveFile(inProcessing, *outcome);
        if (!moved) {
          logger_.Error(fmt::format("Could not move file {} to folder: {}", inProcessing, target),
                        {F("error", moved.error())});
          continue;  // tried again next cycle
        }
        movedTo = *moved;
        logger_.Debug(fmt::format("Moved file '{}' to '{}'", record.File, target));
      } else {
        logger_.Info(fmt::format(
            "File '{}' is not in the /processing folder. It cannot be moved to a completion subfolder.", record.File));
      }
    }

    if (task.State == record.TaskState && movedTo.empty()) continue;
    if (domain::CarriesClientAction(task.State)) {
      logger_.Debug(fmt::format("Observed change in state for task {} to '{}':'{}'. Updating store...", taskId,
                                task.State, task.ClientAction));
    } else {
      logger_.Debug(fmt::format("Observed change in state for task {} to '{}'. Updating store...", taskId, task.State));
    }
    changes.push_back({record.File, task.State, task.ClientAction, std::move(movedTo)});
    taskIds.push_back(taskId);
  }
  // Each failure is reported with its task.
  records_.Settle(changes, [&](std::size_t i, const Status& set) {
    const StateChange& change = changes[i];
    if (!set) {
      logger_.Error(
          fmt::format("Error updating state for task {} to {}: {}", taskIds[i], change.state, set.error().Text()));
      return;
    }
    logger_.Debug(fmt::format("Updating state in store to '{}'.", change.state));
  });
}

}  // namespace nolvo::triggers
