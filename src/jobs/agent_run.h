// One run of an agent (from a start until its stop): the scheduler jobs that do the agent's work, a context that
// ends them, and the step that follows their end. Trigger and exporter agents both run this way: they own jobs,
// not threads.
//
// When the run's context is cancelled (the agent's stop, or the parent's cancellation), a step on the scheduler
// cancels the run's jobs in the order they were added, each once its run under way has returned, and then calls
// `ended` once. Destroying the run does the same and waits for it (or does it itself when it had not begun), so
// that nothing of the run outlives it.
//
// Threads: any thread may add jobs (a job of the run too), cancel and destroy the run. `ended` runs on a scheduler
// worker, or on the destroying thread, with no lock of the run held. The mutex covers the jobs and the flags.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "jobs/scheduler.h"
#include "util/context.h"

namespace nolvo {

class AgentRun {
 public:
  AgentRun(Scheduler& scheduler, const Context& parent, std::function<void()> ended);
  ~AgentRun();
  AgentRun(const AgentRun&) = delete;
  AgentRun& operator=(const AgentRun&) = delete;

  // Cancelled when the agent stops; the jobs of the run are children of it.
  const Context& Ctx() const { return ctx_; }
  Scheduler& Jobs() const { return scheduler_; }
  // Makes `job` part of the run; a run that is ending cancels it at once.
  void Add(JobHandle job);
  // Ends the run without waiting for it.
  void Cancel() const { ctx_.Cancel(); }
  // Ends the run and waits for it, its ending step included (as destroying it does); the run stays readable.
  void Close();
  // True once every job has returned and `ended` has been called.
  bool Ended() const { return ended_.load(); }

 private:
  void end();

  Scheduler& scheduler_;
  const Context ctx_;
  std::function<void()> onEnded_;
  JobHandle ender_;

  std::mutex mu_;
  std::vector<JobHandle> jobs_;
  bool ending_ = false;
  std::atomic<bool> ended_{false};
  Context::Registration onCancel_;  // last: unregistered first
};

}  // namespace nolvo
