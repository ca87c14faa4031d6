#include "jobs/agent_run.h"

#include <thread>

namespace nolvo {

AgentRun::AgentRun(Scheduler& scheduler, const Context& parent, std::function<void()> ended)
    : scheduler_(scheduler), ctx_(Context::WithCancel(parent)), onEnded_(std::move(ended)) {
  // The ending step has no context of the run's: it must still run once the run's context is cancelled.
  ender_ = scheduler_.Paced(
      Context::Background(),
      [this](const Context&) {
        end();
        return Scheduler::kUntilWoken;
      },
      // It waits for the run's jobs, which may be waiting on the service: off the lane of the quick jobs.
      {.lane = Scheduler::Lane::Network, .firstAfter = Scheduler::kUntilWoken});
  onCancel_ = ctx_.OnCancel([ender = ender_.Ref()] { ender.Wake(); });
}

AgentRun::~AgentRun() { Close(); }

void AgentRun::Close() {
  ctx_.Cancel();
  // Either the ending step has run (or runs now, and this waits for it), or it never will and it is done here.
  ender_.Cancel();
  end();
}

void AgentRun::Add(JobHandle job) {
  {
    std::lock_guard lock(mu_);
    if (!ending_) {
      jobs_.push_back(std::move(job));
      return;
    }
  }
  job.Cancel();
}

void AgentRun::end() {
  std::vector<JobHandle> jobs;
  {
    std::lock_guard lock(mu_);
    if (ending_) return;
    ending_ = true;
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job.Cancel();
  if (onEnded_) onEnded_();
  ended_.store(true);
}

}  // namespace nolvo
