// Keeps at most one trigger agent per trigger: creates agents on the trigger service's request, replaces an
// agent whose trigger moved to another folder, and stops them all when the application stops. Any thread may
// call it. The pool's mutex is never held while an agent's threads are waited for: an agent that is replaced
// or forgotten is cancelled (which does not wait) and parked until its threads have ended; parked agents whose
// threads have ended are let go on later calls, and the rest when the pool is destroyed. Lock order: pool, then
// agent.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "domain/records.h"
#include "logging/logger.h"
#include "pool/parked_agents.h"
#include "triggers/agent.h"
#include "triggers/shared_trigger.h"
#include "util/error.h"

namespace nolvo::triggers {

// The trigger service tests for it; no operation of the pool returns it.
inline const Error ErrAgentNotFound = Error::Sentinel("agent not found");

// What the trigger service needs from the pool.
class AgentAdderDeleterGetter {
 public:
  virtual ~AgentAdderDeleterGetter() = default;
  virtual Result<std::shared_ptr<Agent>> GetOrCreateAgentForTrigger(std::shared_ptr<SharedTrigger> trigger,
                                                                    StatusCallback statusCallback) = 0;
  virtual Status DeleteAgentForTrigger(const domain::TriggerId& id) = 0;
  virtual void StopAll() = 0;
};

class AgentPool : public AgentAdderDeleterGetter {
 public:
  AgentPool(AgentDependencies deps, logging::Logger logger, AgentOptions options = {});

  // The trigger's agent when it exists for the record's current folder (its own record and callback are kept);
  // otherwise a new, idle agent (an agent for another folder is stopped and replaced). Start it with
  // StartWatching.
  Result<std::shared_ptr<Agent>> GetOrCreateAgentForTrigger(std::shared_ptr<SharedTrigger> trigger,
                                                            StatusCallback statusCallback) override;
  // Forgets the trigger's agent and ends its threads without waiting for them; unknown triggers are no error.
  Status DeleteAgentForTrigger(const domain::TriggerId& id) override;
  // Stops every agent; they stay in the pool.
  void StopAll() override;

 private:
  Result<std::shared_ptr<Agent>> addAgentForTrigger(std::shared_ptr<SharedTrigger> trigger,
                                                    StatusCallback statusCallback);

  AgentDependencies deps_;
  logging::Logger logger_;
  AgentOptions options_;
  std::mutex mu_;
  std::map<domain::TriggerId, std::shared_ptr<Agent>> agents_;
  pool::ParkedAgents<Agent> parked_;  // declared last: the parked agents are let go first
};

}  // namespace nolvo::triggers
