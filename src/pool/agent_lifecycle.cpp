/*
 * Guards an agent's status, callback and list of runs with one mutex. Locked's Begin numbers a run
 * and appends it; when the run's jobs end, the agent's step receives that number and can hand it
 * to IdleIfCurrent, which acts only for the newest start. Close empties the list under the lock
 * and then waits for the runs without it.
 */
#include "pool/agent_lifecycle.h"

#include <algorithm>

namespace nolvo::pool {

using domain::StatusType;

AgentLifecycle::Run::Run(std::uint64_t generation, Scheduler& scheduler, const Context& parent,
                         std::function<void()> ended)
    : generation(generation), jobs(scheduler, parent, std::move(ended)) {}

AgentLifecycle::AgentLifecycle(Scheduler& scheduler, domain::StatusCallback statusCallback)
    : scheduler_(scheduler), statusCallback_(std::move(statusCallback)) {}

AgentLifecycle::~AgentLifecycle() { Close(); }

AgentLifecycle::Locked AgentLifecycle::Lock() { return Locked(*this); }

StatusType AgentLifecycle::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void AgentLifecycle::Cancel() {
  std::lock_guard lock(mu_);
  statusCallback_ = nullptr;
  for (auto& run : runs_) run->jobs.Cancel();
}

bool AgentLifecycle::Ended() const {
  std::lock_guard lock(mu_);
  // With no runs this is true, so an agent that was never started counts as ended.
  return std::ranges::all_of(runs_, [](const auto& run) { return run->jobs.Ended(); });
}

void AgentLifecycle::Close() {
  std::vector<std::unique_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    for (auto& run : runs_) run->jobs.Cancel();
    // Leaves the member list empty, so a second Close, such as the destructor's, finds nothing to
    // wait for.
    runs.swap(runs_);
  }
  // Each run waits for its jobs and its ending step, which takes the lock, so the runs close outside it.
  for (auto& run : runs) run->jobs.Close();
}

AgentLifecycle::Locked::Locked(AgentLifecycle& lifecycle) : lifecycle_(lifecycle), lock_(lifecycle.mu_) {}

StatusType AgentLifecycle::Locked::Status() const { return lifecycle_.status_; }

void AgentLifecycle::Locked::SetStatus(StatusType status) {
  lifecycle_.status_ = status;
  if (lifecycle_.statusCallback_) lifecycle_.statusCallback_(status);
}

AgentLifecycle::Run& AgentLifecycle::Locked::Begin(const Context& parent, EndedStep ended) {
  auto& runs = lifecycle_.runs_;
  // Their jobs and ending steps have returned: letting them go here waits for nothing that takes this lock.
  std::erase_if(runs, [](const auto& run) { return run->jobs.Ended(); });
  const std::uint64_t generation = ++lifecycle_.generation_;
  runs.push_back(
      std::make_unique<Run>(generation, lifecycle_.scheduler_, parent, [ended = std::move(ended), generation] {
        if (ended) ended(generation);
      }));
  // The vector holds pointers, so this reference survives later growth and erasure of other runs.
  return *runs.back();
}

void AgentLifecycle::Locked::CancelCurrent() {
  if (!lifecycle_.runs_.empty()) lifecycle_.runs_.back()->jobs.Cancel();
}

bool AgentLifecycle::Locked::IdleIfCurrent(std::uint64_t generation) {
  // After starts 1 and 2, run 1 ending late passes 1, which differs from 2, and the status of run
  // 2 stays.
  if (generation != lifecycle_.generation_) return false;
  SetStatus(StatusType::Idle);
  return true;
}

}  // namespace nolvo::pool
