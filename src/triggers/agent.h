// A trigger agent serves one enabled trigger: it takes the folder lock of the trigger's folder, then runs the
// folder's discovery loop and task creation loop until it is stopped, and reports every status change through
// a callback (Idle -> WaitingForLock -> Running -> Stopping -> Idle).
//
// Threads: the agent owns jobs on the application's scheduler, not threads. StartWatching starts a run whose lock
// job tries the lock every ten seconds; once it holds the lock it adds the discovery job and the task creation
// job (which discovery wakes when it records pending files). Stop cancels the run and returns at once; the run's
// ending step then waits for its jobs and reports Idle. The destructor ends every run and waits for it. The
// status callback runs with the agent's mutex held, on the caller's thread (StartWatching, Stop) or on a
// scheduler worker: it must not call back into the agent or the pool. Lock order: pool mutex, then agent mutex.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "logging/logger.h"
#include "logging/scheduler.h"
#include "pool/agent_pool.h"
#include "pool/agent_run.h"
#include "triggers/directory_watcher.h"
#include "triggers/folder_locker.h"
#include "triggers/task_creator.h"
#include "triggers/file_records.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::triggers {

// Intervals and lock settings; the defaults are the agent's own.
struct AgentOptions {
  std::chrono::nanoseconds lockRetryInterval = std::chrono::seconds(10);
  FolderLockerOptions lock;
  DirectoryWatcherOptions watcher;
  TaskCreatorOptions creator;
};

class Agent {
 public:
  using Shared = SharedTrigger;
  using StatusCallback = domain::StatusCallback;

  // `appLogger` is the application's logger; the agent adds "project" and "trigger". The agent's folder is the
  // record's folder now: a trigger whose folder changes needs a new agent (AgentPool does that). The parts of
  // `deps` and `scheduler` outlive the agent.
  Agent(std::shared_ptr<SharedTrigger> trigger, AgentDependencies deps, Scheduler& scheduler,
        logging::Logger appLogger, StatusCallback statusCallback, AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the agent in the background and returns at once. Errors: "Trigger '{p t}' is not enabled",
  // "Trigger '{p t}' does not have a folder set", "Trigger '{p t}' is configured for folder '<folder>' but that
  // folder does not exist", or the error of the existence test. A running or waiting agent is left alone.
  Status StartWatching(const Context& ctx);
  // Stops the agent and releases the folder lock; returns without waiting for the loops to end.
  void Stop();
  // Ends the agent's threads without a log line or releasing the lock, as destroying it does, but without
  // waiting for them; the agent reports no status from then on (its record may already serve a newer agent).
  void Cancel();
  // True when no thread of the agent is running any more.
  bool Ended() const;

  domain::StatusType CurrentStatus() const;
  // The folder the agent watches and locks.
  const std::string& Folder() const { return folder_; }
  const std::shared_ptr<SharedTrigger>& Trigger() const { return trigger_; }

 private:
  // One start's run and what the agent needs to know of it.
  struct Run {
    std::uint64_t generation = 0;
    bool watching = false;  // the lock was taken and the loops were started (under mu_)
    std::unique_ptr<pool::AgentRun> jobs;
  };

  // The lock job's step: tries the lock and, once it holds it, starts the loops; the pause before the next try.
  std::chrono::nanoseconds lockStep(Run& run, const Context& ctx);
  // The run's ending step, once its jobs have returned.
  void runEnded(Run& run);
  void setStatusLocked(domain::StatusType status);

  const std::shared_ptr<SharedTrigger> trigger_;
  const std::string folder_;
  Scheduler& scheduler_;
  logging::Logger logger_;     // with "project" and "trigger"
  logging::Logger appLogger_;  // as given
  AgentOptions options_;
  FolderLocker folderLocker_;
  std::shared_ptr<UnmovableFiles> unmovable_;
  DirectoryWatcher directoryWatcher_;
  TaskCreator taskCreator_;
  StatusCallback statusCallback_;

  mutable std::mutex mu_;
  domain::StatusType status_ = domain::StatusType::Idle;
  std::optional<Context> canceller_;
  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;
};

std::shared_ptr<Agent> NewAgent(std::shared_ptr<SharedTrigger> trigger, AgentDependencies deps, Scheduler& scheduler,
                                logging::Logger appLogger, domain::StatusCallback statusCallback,
                                AgentOptions options = {});

// The trigger agents, one per trigger; the trigger service asks it for them.
using AgentAdderDeleterGetter = pool::AgentAdderDeleterGetter<Agent>;

class AgentPool : public pool::AgentPool<Agent> {
 public:
  // The pool's agents work with `deps` and `scheduler` (which outlive the pool and its agents) and `options` and
  // log through `appLogger`.
  AgentPool(AgentDependencies deps, Scheduler& scheduler, logging::Logger appLogger, AgentOptions options = {});
};

}  // namespace nolvo::triggers
