// Follows the tasks created from uploaded files, for all triggers at once: every ten seconds it lists the
// service's tasks, copies each changed state into the file's record, and when a task reaches a final state it
// moves the file from "processing" into the outcome folder ("completed", "failed", "canceled", "timed-out") of
// the folder bound to the file's trigger. A file outside that folder is not moved; the files of a folder that is
// away stay in progress until it is back.
// One monitor per application. Its cycles are a job on the scheduler's network lane from StartMonitoring until
// Stop (or destruction); its requests are not cancelled by stopping agents or the application, only by Stop at
// the end of the process.
//
// Each folder on its own ground: the cycle only reads the records and the service, and stores the states that
// move no file. The files of each trigger folder are filed, and their final states stored, by a job of that
// folder (in the folder's scheduler group, beside its discovery and lock), so a folder whose file system does
// not answer holds up only its own files. A folder whose last filing has not returned is left out of the cycles
// until it has: its files are handed again by the first cycle after it, read afresh.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
  // `records`, `tasks`, `folders` and `scheduler` outlive the monitor.
  TaskStatusMonitor(MonitorRecords& records, TaskLister& tasks, TriggerFolders& folders, Scheduler& scheduler,
                    logging::Logger logger, TaskStatusMonitorOptions options = {});
  ~TaskStatusMonitor();  // Stop()
  TaskStatusMonitor(const TaskStatusMonitor&) = delete;
  TaskStatusMonitor& operator=(const TaskStatusMonitor&) = delete;

  // Starts the loop (one cycle at once, then one after every interval) and returns; a second call does nothing.
  void StartMonitoring();
  // Ends the loop and waits for it (at most the end of the request in progress, which is cancelled).
  void Stop();
  // One cycle, returning once the filings it handed out have ended (the loop's cycles do not wait for them).
  void CheckForFinishedTasks();

 private:
  // A file whose task reached a final state, with that task.
  struct Finished {
    domain::FileTaskState record;
    domain::Task task;
  };
  // The filing of one trigger folder. Guarded by filingMu_, but for `away`, which only its job touches.
  struct Filing {
    Scheduler::JobHandle job;
    std::vector<Finished> files;  // handed by a cycle, taken by the job
    bool handed = false;          // from the hand-over until the job has stored its states
    std::uint64_t ended = 0;      // filings that have ended
    bool away = false;            // the folder was found missing or not a folder, said once until it is back
  };

  // The cycle; the folders it handed files to, with the `ended` count each reaches when that filing ends.
  std::map<std::string, std::uint64_t> cycle();
  // Hands each folder its finished files unless its filing is under way or ended after `endedBefore` was read
  // (its files were read before it stored their states).
  std::map<std::string, std::uint64_t> handOver(std::map<std::string, std::vector<Finished>> byFolder,
                                                const std::map<std::string, std::uint64_t>& endedBefore);
  // The job of the folder at `root`: files what it was handed and stores their states.
  void fileFolder(const std::string& root, Filing& filing);
  // Stores the changes; each failure is reported with its task.
  void settle(const std::vector<StateChange>& changes, const std::vector<std::string>& taskIds);

  MonitorRecords& records_;
  TaskLister& tasks_;
  TriggerFolders& folders_;
  Scheduler& scheduler_;
  logging::Logger logger_;
  TaskStatusMonitorOptions options_;

  Context ctx_;  // cancelled by Stop only
  std::mutex mu_;
  Scheduler::JobHandle job_;

  std::mutex filingMu_;
  std::condition_variable filingEnded_;
  std::map<std::string, std::unique_ptr<Filing>> filings_;  // by trigger folder, kept until Stop
};

}  // namespace nolvo::triggers
