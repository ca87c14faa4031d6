/*
 * Finds or builds the agent for a trigger id in agents_, which mu_ guards. An agent that leaves
 * the map is first moved to a local pointer and handed to parked_ only after the lock's scope has
 * closed, so parking does not hold up other callers.
 */
#include "triggers/agent_pool.h"

namespace nolvo::triggers {

AgentPool::AgentPool(AgentDependencies deps, logging::Logger logger, AgentOptions options)
    : deps_(std::move(deps)), logger_(std::move(logger)), options_(std::move(options)) {}

Result<std::shared_ptr<Agent>> AgentPool::GetOrCreateAgentForTrigger(std::shared_ptr<SharedTrigger> trigger,
                                                                     StatusCallback statusCallback) {
  std::shared_ptr<Agent> replaced;
  Result<std::shared_ptr<Agent>> agent;
  {
    std::lock_guard lock(mu_);
    const domain::TriggerId id = trigger->Id();
    if (auto it = agents_.find(id); it != agents_.end()) {
      // The service changes the shared record in place, so the agent's own folder is what tells a move.
      if (it->second->Folder() == trigger->Folder()) return it->second;
      // Reports its status changes with the pool's mutex held, and must precede the move below,
      // which empties the pointer.
      it->second->Stop();
      replaced = std::move(it->second);
      // addAgentForTrigger refuses an id that is still in the map.
      agents_.erase(it);
    }
    agent = addAgentForTrigger(std::move(trigger), std::move(statusCallback));
  }
  if (replaced) parked_.Park(std::move(replaced));
  return agent;
}

Result<std::shared_ptr<Agent>> AgentPool::addAgentForTrigger(std::shared_ptr<SharedTrigger> trigger,
                                                             StatusCallback statusCallback) {
  // Copied before trigger is moved into NewAgent, since the map key is needed afterwards.
  const domain::TriggerId id = trigger->Id();
  if (agents_.contains(id)) return Fail("Agent already exists for trigger {}", id.String());
  auto agent = NewAgent(std::move(trigger), deps_, logger_, std::move(statusCallback), options_);
  agents_.emplace(id, agent);
  return agent;
}

Status AgentPool::DeleteAgentForTrigger(const domain::TriggerId& id) {
  std::shared_ptr<Agent> removed;
  {
    std::lock_guard lock(mu_);
    if (auto it = agents_.find(id); it != agents_.end()) {
      removed = std::move(it->second);
      agents_.erase(it);
    }
  }
  if (removed) parked_.Park(std::move(removed));
  return Ok();
}

void AgentPool::StopAll() {
  std::lock_guard lock(mu_);
  // Stop does not wait for the agent's loops, so mu_ can be held throughout.
  for (auto& [id, agent] : agents_) agent->Stop();
}

}  // namespace nolvo::triggers
