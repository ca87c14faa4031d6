#include "triggers/task_status_monitor.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "fs/directory.h"
#include "logging/guard.h"
#include "triggers/placement.h"
#include "triggers/trigger_folder.h"
#include "util/path.h"

namespace nolvo::triggers {

using logging::F;

TaskStatusMonitor::TaskStatusMonitor(MonitorRecords& records, TaskLister& tasks, TriggerFolders& folders,
                                     Scheduler& scheduler, logging::Logger logger, TaskStatusMonitorOptions options)
    : records_(records),
      tasks_(tasks),
      folders_(folders),
      scheduler_(scheduler),
      logger_(std::move(logger)),
      options_(options),
      ctx_(Context::WithCancel(Context::Background())) {}

TaskStatusMonitor::~TaskStatusMonitor() { Stop(); }

void TaskStatusMonitor::StartMonitoring() {
  std::lock_guard lock(mu_);
  if (job_ || ctx_.Cancelled()) return;
  job_ = scheduler_.Every(ctx_, options_.interval,
                          [this](const Context&) { RunGuarded(logger_, [&] { cycle(); }); },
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
  // No cycle runs from here on, so no filing is added or handed files. The filings' handles are taken out and
  // ended outside filingMu_, which a filing takes as it ends.
  std::vector<Scheduler::JobHandle> filings;
  {
    std::lock_guard lock(filingMu_);
    for (auto& [root, filing] : filings_) filings.push_back(std::move(filing->job));
  }
  for (auto& filing : filings) filing.Cancel();
  { std::lock_guard lock(filingMu_); }  // a cycle waiting for its filings sees them stopped
  filingEnded_.notify_all();
}

void TaskStatusMonitor::CheckForFinishedTasks() {
  const std::map<std::string, std::uint64_t> handed = cycle();
  std::unique_lock lock(filingMu_);
  filingEnded_.wait(lock, [&] {
    for (const auto& [root, ends] : handed) {
      const Filing& filing = *filings_.at(root);
      if (filing.ended < ends && !filing.job.Stopped()) return false;
    }
    return true;
  });
}

std::map<std::string, std::uint64_t> TaskStatusMonitor::cycle() {
  // Read before the records: a filing that ends after this stored its states after they were read.
  std::map<std::string, std::uint64_t> endedBefore;
  {
    std::lock_guard lock(filingMu_);
    for (const auto& [root, filing] : filings_) endedBefore.emplace(root, filing->ended);
  }
  auto records = records_.InProgress();
  if (!records) {
    logger_.Error("Could not get files to check for completion", {F("error", records.error())});
    return {};
  }
  // Nothing of this installation is in progress: the service's task list could change nothing here.
  if (records->empty()) return {};
  std::unordered_set<domain::EntityId> inProgress;
  for (const domain::FileTaskState& record : *records) inProgress.insert(record.TaskId);
  auto listed = tasks_.ListTasks(ctx_, inProgress);
  if (!listed) {
    logger_.Error("Could not get tasks to check for completion", {F("error", listed.error())});
    return {};
  }
  // The cycle's new states are written together at its end: one commit for the cycle instead of one per file.
  std::vector<StateChange> changes;
  std::vector<std::string> taskIds;  // of each change, for its log line
  std::map<std::string, std::vector<Finished>> finished;  // by trigger folder
  std::unordered_map<domain::EntityId, const domain::Task*> byId;
  for (const domain::Task& task : *listed) byId.emplace(task.ID, &task);  // the first of equal ids wins

  for (const domain::FileTaskState& record : *records) {
    const auto found = byId.find(record.TaskId);
    if (found == byId.end()) continue;
    const domain::Task& task = *found->second;
    if (OutcomePlace(StageOf(task.State))) {
      // The trigger folder is the one bound to the trigger, never one guessed from the names in the file's path.
      const std::optional<BoundTriggerFolder> bound = folders_.FolderOf(record.TriggerId);
      if (bound && TriggerFolder(bound->root).Holds(record.File)) {
        // A folder its agent finds away says nothing about its file: the record stays in progress (the agent
        // says why).
        if (!bound->away) finished[TriggerFolder(bound->root).Root()].push_back({record, task});
        continue;
      }
      // The trigger has no folder now, or another one than the file's: the file is not the monitor's to move.
      logger_.Info(fmt::format(
          "File '{}' is not in the folder of its trigger. It is not moved to a completion subfolder.", record.File));
    }
    if (task.State == record.TaskState) continue;
    const std::string taskId = task.ID.String();
    if (domain::CarriesClientAction(task.State)) {
      logger_.Debug(fmt::format("Observed change in state for task {} to '{}':'{}'. Updating store...", taskId,
                                task.State, task.ClientAction));
    } else {
      logger_.Debug(fmt::format("Observed change in state for task {} to '{}'. Updating store...", taskId, task.State));
    }
    changes.push_back({record.File, task.State, task.ClientAction, ""});
    taskIds.push_back(taskId);
  }
  settle(changes, taskIds);
  return handOver(std::move(finished), endedBefore);
}

std::map<std::string, std::uint64_t> TaskStatusMonitor::handOver(
    std::map<std::string, std::vector<Finished>> byFolder, const std::map<std::string, std::uint64_t>& endedBefore) {
  std::map<std::string, std::uint64_t> handed;
  std::vector<JobRef> woken;
  {
    std::lock_guard lock(filingMu_);
    for (auto& [root, files] : byFolder) {
      auto [at, added] = filings_.try_emplace(root);
      if (added) {
        at->second = std::make_unique<Filing>();
        Filing* filing = at->second.get();
        filing->job = scheduler_.Paced(
            ctx_,
            [this, root = root, filing](const Context&) {
              RunGuarded(logger_, [&] { fileFolder(root, *filing); });
              // Also after a failure: the folder's files are handed again by the next cycle.
              {
                std::lock_guard lock(filingMu_);
                filing->handed = false;
                ++filing->ended;
              }
              filingEnded_.notify_all();
              return Scheduler::kUntilWoken;
            },
            {.firstAfter = Scheduler::kUntilWoken, .group = FolderJobGroup(root)});
      }
      Filing& filing = *at->second;
      const auto before = endedBefore.find(root);
      if (filing.handed || filing.ended != (before == endedBefore.end() ? 0 : before->second)) continue;
      filing.files = std::move(files);
      filing.handed = true;
      handed.emplace(root, filing.ended + 1);
      woken.push_back(filing.job.Ref());
    }
  }
  for (const auto& job : woken) job.Wake();
  return handed;
}

void TaskStatusMonitor::fileFolder(const std::string& root, Filing& filing) {
  std::vector<Finished> files;
  {
    std::lock_guard lock(filingMu_);
    files.swap(filing.files);
  }
  // A file moved on the way keeps its old record until the states are stored at the end, as it does until its
  // own write: a crash in between leaves the record in progress, and the next cycle stores the final state
  // without the file.
  std::vector<StateChange> changes;
  std::vector<std::string> taskIds;
  const TriggerFolder folder(root);
  // A trigger folder that is away (unmounted, moved for a moment) says nothing about its files: the records
  // stay in progress and the files are filed once the folder is back. Only a file missing from a folder that
  // is there was taken out by the user. Its agent tells a bare mount point from the folder, and says so.
  if (!files.empty() && folders_.AwayNow(files.front().record.TriggerId)) {
    files.clear();
  } else if (!folder.Present()) {
    if (!filing.away) {
      filing.away = true;
      logger_.Warn(fmt::format(
          "Trigger folder '{}' is missing or not a folder; its finished files are filed once it is back", root));
    }
    files.clear();
  } else if (filing.away) {
    filing.away = false;
    logger_.Info(fmt::format("Trigger folder '{}' is back", root));
  }
  for (const Finished& file : files) {
    const domain::FileTaskState& record = file.record;
    const domain::Task& task = file.task;
    const std::string taskId = task.ID.String();
    std::string movedTo;
    const Placement placement = Placement::Of(folder, record, task.State, FilingRule::Agent);
    auto there = fs::DirectoryOrFileExists(placement.From());
    if (!there) {
      logger_.Error(
          fmt::format("Could not determine whether file is still in processing folder: {}", there.error().Text()));
      continue;
    }
    if (*there) {
      // A file in its outcome folder already stays there.
      if (const std::optional<Place> outcome = placement.To()) {
        const std::string target = folder.PathOf(*outcome);
        // The file moves first and its record follows in one write with the final state: a crash in between
        // leaves the record in progress, and the next cycle stores the final state without the file.
        auto moved = placement.Bring();
        if (!moved) {
          logger_.Error(fmt::format("Could not move file {} to folder: {}", placement.From(), target),
                        {F("error", moved.error())});
          continue;  // tried again next cycle
        }
        movedTo = std::move(**moved);
        logger_.Debug(fmt::format("Moved file '{}' to '{}'", record.File, target));
      }
    } else {
      logger_.Info(fmt::format(
          "File '{}' is not in the /processing folder. It cannot be moved to a completion subfolder.", record.File));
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
  settle(changes, taskIds);
}

void TaskStatusMonitor::settle(const std::vector<StateChange>& changes, const std::vector<std::string>& taskIds) {
  if (changes.empty()) return;
  // Each failure is reported with its task.
  records_.RecordStates(changes, [&](std::size_t i, const Status& set) {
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
