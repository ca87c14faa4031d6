// Follows the tasks created from uploaded files, for all triggers at once: every ten seconds it lists the
// service's tasks, copies each changed state into the file's record, and when a task reaches a final state it
// moves the file from "processing" into the outcome folder ("completed", "failed", "canceled", "timed-out").
// One monitor per application. Its cycles are a job on the scheduler's network lane from StartMonitoring until
// Stop (or destruction); its requests are not cancelled by stopping agents or the application, only by Stop at
// the end of the process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "logging/logger.h"
#include "jobs/scheduler.h"
#include "triggers/file_records.h"
#include "util/context.h"

namespace nolvo::triggers {

struct TaskStatusMonitorOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
};

class TaskStatusMonitor {
 public:
  // `records`, `tasks` and `scheduler` outlive the monitor.
  TaskStatusMonitor(MonitorRecords& records, TaskLister& tasks, Scheduler& scheduler, logging::Logger logger,
                    TaskStatusMonitorOptions options = {});
  ~TaskStatusMonitor();  // Stop()
  TaskStatusMonitor(const TaskStatusMonitor&) = delete;
  TaskStatusMonitor& operator=(const TaskStatusMonitor&) = delete;

  // Starts the loop (one cycle at once, then one after every interval) and returns; a second call does nothing.
  void StartMonitoring();
  // Ends the loop and waits for it (at most the end of the request in progress, which is cancelled).
  void Stop();
  // One cycle.
  void CheckForCompletedTasks();

 private:
  MonitorRecords& records_;
  TaskLister& tasks_;
  Scheduler& scheduler_;
  logging::Logger logger_;
  TaskStatusMonitorOptions options_;

  // Trigger folders found missing (or not a folder), said once until they are back; touched by the cycle only.
  std::set<std::string> awayFolders_;

  Context ctx_;  // cancelled by Stop only
  std::mutex mu_;
  Scheduler::JobHandle job_;
};

}  // namespace nolvo::triggers
