// A trigger agent serves one enabled trigger: it takes the folder lock of the trigger's folder, then runs the
// folder's discovery loop and task creation loop until it is stopped, and reports every status change through
// a callback (Idle -> WaitingForLock -> Running -> Stopping -> Idle). The folder is checked to be the bound folder
// (fs/folder_identity.h) before the lock is tried and before each pass of the loops: while it is away (missing,
// not mounted, dead, replaced) nothing is read, written, locked or uploaded there, the status is WaitingForFolder
// with the reason in the record, the log says so once, and the agent goes on by itself when the folder is back.
//
// Threads: the agent owns jobs on the application's scheduler, not threads. StartWatching starts a run whose lock
// job tries the lock every ten seconds; once it holds the lock it adds the discovery job and the task creation
// job (which the records wake when a file of the trigger becomes pending). Stop cancels the run and returns at
// once; the run's ending step then waits for its jobs and reports Idle. The destructor ends every run and waits for
// it. The agent's mutex is its lifecycle's (pool::AgentLifecycle), which keeps the status and the runs. The status
// callback runs with that mutex held, on the caller's thread (StartWatching, Stop) or on a scheduler worker: it
// must not call back into the agent or the pool. Lock order: pool mutex, then agent mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "domain/records.h"
#include "fs/folder_identity.h"
#include "logging/logger.h"
#include "jobs/scheduler.h"
#include "pool/agent_lifecycle.h"
#include "pool/agent_pool.h"
#include "triggers/file_discovery.h"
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
  FileDiscoveryOptions discovery;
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
  // "Trigger '{p t}' does not have a folder set". A folder that is away does not stop the start: the agent waits
  // for it, trying again at the lock's interval. A running or waiting agent is left alone.
  Status StartWatching(const Context& ctx);
  // Stops the agent and releases the folder lock; returns without waiting for the loops to end.
  void Stop();
  // Ends the agent's threads without a log line or releasing the lock, as destroying it does, but without
  // waiting for them; the agent reports no status from then on (its record may already serve a newer agent).
  void Cancel();
  // True when no thread of the agent is running any more.
  bool Ended() const;

  domain::StatusType CurrentStatus() const;
  // Why the folder is away, as the running agent sees it now; none when it is there as the bound folder or the
  // agent is not running.
  std::optional<Error> FolderAway();
  // The same as the agent's loops last found it, without looking at the folder.
  std::optional<Error> LastKnownAway();
  // The folder the agent watches and locks.
  const std::string& Folder() const { return folder_; }
  const std::shared_ptr<SharedTrigger>& Trigger() const { return trigger_; }

 private:
  // The lock job's step: tries the lock and, once it holds it, starts the loops; the pause before the next try.
  std::chrono::nanoseconds lockStep(pool::AgentLifecycle::Run& run, const Context& ctx);
  // The ending step of the run of start `generation`, once its jobs have returned.
  void runEnded(std::uint64_t generation);
  // Whether the folder is there as the bound folder; says so once when it goes away or comes back, and shows it
  // in the status. Takes the agent's lock: not to be called with it held.
  bool folderHere();
  // The reason shown and logged for a folder that is away.
  std::string awayReason(const Error& err) const;

  const std::shared_ptr<SharedTrigger> trigger_;
  const std::string folder_;
  Scheduler& scheduler_;
  logging::Logger logger_;     // with "project" and "trigger"
  logging::Logger appLogger_;  // as given
  AgentOptions options_;
  fs::FolderIdentity identity_;
  FolderLocker folderLocker_;
  std::shared_ptr<UnmovableFiles> unmovable_;
  FileDiscovery fileDiscovery_;
  TaskCreator taskCreator_;

  // The generations of the runs that took the lock and started the loops (under the lifecycle's lock).
  std::set<std::uint64_t> watching_;
  // Why the folder is away, as last seen (under the lifecycle's lock), and the status it had before.
  std::optional<std::string> away_;
  domain::StatusType beforeAway_ = domain::StatusType::WaitingForLock;
  pool::AgentLifecycle lifecycle_;  // the status, the callback and the runs; the agent's lock
};

std::shared_ptr<Agent> NewAgent(std::shared_ptr<SharedTrigger> trigger, AgentDependencies deps, Scheduler& scheduler,
                                logging::Logger appLogger, domain::StatusCallback statusCallback,
                                AgentOptions options = {});

// The trigger agents, one per trigger; the trigger service asks it for them.
using AgentRegistry = pool::AgentRegistry<Agent>;

class AgentPool : public pool::AgentPool<Agent> {
 public:
  // The pool's agents work with `deps` and `scheduler` (which outlive the pool and its agents) and `options` and
  // log through `appLogger`.
  AgentPool(AgentDependencies deps, Scheduler& scheduler, logging::Logger appLogger, AgentOptions options = {});
};

}  // namespace nolvo::triggers
