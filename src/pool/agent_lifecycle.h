// The lifecycle that trigger and exporter agents share: the agent's status (Idle, WaitingForLock, Running,
// Stopping), reported through the agent's status callback at every change, and the agent's runs (AgentRun), one
// per start. Each run carries its generation, the count of starts when it began: a stopped run whose jobs end
// late reports Idle only while no newer start has come, so it never marks the agent idle over a newer run (which a
// later stop would then miss). Cancel ends every run without waiting and drops the callback; Close ends every run
// and waits for it. What a run does (its jobs, what its ending step logs and releases) stays the agent's.
//
// Threads: any thread may call it. Its mutex is the agent's lock: the agent takes it through Lock() to start, to
// stop, and to read or change its own state of a run, which it covers too. The status callback runs with it held,
// on the thread that sets the status (a start or a stop, or a scheduler worker in a run's job or ending step), so
// it must not call back into the agent or its pool. A run's ending step runs with no lock held, on a scheduler
// worker or on the thread that closes the lifecycle, and takes the lock itself where it needs it. Lock order: the
// pool's mutex, then the agent's lock, then a run's own (AgentRun).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "domain/records.h"
#include "jobs/agent_run.h"
#include "jobs/scheduler.h"
#include "util/context.h"

namespace nolvo::pool {

class AgentLifecycle {
 public:
  // One start's run: its generation and the jobs that do its work.
  struct Run {
    Run(std::uint64_t generation, Scheduler& scheduler, const Context& parent, std::function<void()> ended);

    const std::uint64_t generation;
    AgentRun jobs;
  };
  // Follows the end of a run's jobs, once, with the run's generation (see above for its thread and locks).
  using EndedStep = std::function<void(std::uint64_t generation)>;

  // The agent's lock, held for as long as this lives, and what may be done only under it.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    domain::StatusType Status() const;
    // Records the status and reports it to the callback, if there still is one.
    void SetStatus(domain::StatusType status);
    // Starts a new run under `parent` on the lifecycle's scheduler and lets go of the runs that have ended. The
    // run stays where it is until it has ended and a later Begin (or Close) lets it go, so its own jobs may keep
    // a reference to it; the agent adds them.
    Run& Begin(const Context& parent, EndedStep ended);
    // Ends the newest run without waiting for it; nothing when there has been no start.
    void CancelCurrent();
    // Reports Idle and returns true when `generation` is the newest start's; a run of an earlier start leaves the
    // status alone and returns false.
    bool IdleIfCurrent(std::uint64_t generation);

   private:
    friend class AgentLifecycle;
    explicit Locked(AgentLifecycle& lifecycle);

    AgentLifecycle& lifecycle_;
    std::lock_guard<std::mutex> lock_;
  };

  // The runs' jobs and ending steps run on `scheduler`, which outlives the lifecycle.
  AgentLifecycle(Scheduler& scheduler, domain::StatusCallback statusCallback);
  ~AgentLifecycle();  // Close()
  AgentLifecycle(const AgentLifecycle&) = delete;
  AgentLifecycle& operator=(const AgentLifecycle&) = delete;

  [[nodiscard]] Locked Lock();
  domain::StatusType Status() const;
  // Drops the status callback, so that nothing is reported from now on (the agent's record may already serve a
  // newer agent), and ends every run without waiting for it.
  void Cancel();
  // True when every run has ended: its jobs have returned and its ending step is done.
  bool Ended() const;
  // Ends every run and waits for it, ending step included; the agent calls it first in its destructor, while
  // everything its runs use is still there. The runs' ending steps still report through the callback, if any.
  void Close();

 private:
  Scheduler& scheduler_;

  mutable std::mutex mu_;
  domain::StatusCallback statusCallback_;
  domain::StatusType status_ = domain::StatusType::Idle;
  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<Run>> runs_;  // the newest last, and earlier ones that may still be ending
};

}  // namespace nolvo::pool
