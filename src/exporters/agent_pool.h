// Keeps at most one exporter agent per exporter and makes or replaces agents when the exporter service asks.
// Exporter agents are not stopped one by one when the application stops: they end with the application's
// cancellation context.
//
// Threading: every operation takes the pool's lock (the service calls in under its own lock first; an agent's
// lock is only ever taken after the pool's). No lock is held while an agent's loop is waited for: an agent that
// is replaced or forgotten is cancelled (which does not wait) and parked until its loops have ended; parked
// agents whose loops have ended are let go on later calls, and the rest when the pool is destroyed.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "domain/records.h"
#include "exporters/agent.h"
#include "exporters/agent_runner.h"
#include "exporters/shared_exporter.h"
#include "logging/logger.h"
#include "pool/parked_agents.h"
#include "util/error.h"

namespace nolvo::exporters {

// Told by the exporter service when it does not find an agent for a disabled exporter.
inline const Error ErrAgentNotFound = Error::Sentinel("agent not found");

using AgentPtr = std::shared_ptr<Agent>;

// What the exporter service needs from the pool.
class AgentAdderDeleterGetter {
 public:
  virtual ~AgentAdderDeleterGetter() = default;
  virtual Result<AgentPtr> GetOrCreateAgentForExporter(const SharedExporterPtr& exporter,
                                                       StatusCallback statusCallback) = 0;
  virtual Status DeleteAgentForExporter(const domain::ExporterId& id) = 0;
};

class AgentPool : public AgentAdderDeleterGetter {
 public:
  AgentPool(AgentRunnerDeps deps, logging::Logger logger,
            std::chrono::milliseconds exportInterval = AgentRunner::kDefaultInterval);

  // The agent for the exporter when its folder is unchanged; otherwise the old agent is stopped and a new,
  // idle one is made with this record and callback.
  Result<AgentPtr> GetOrCreateAgentForExporter(const SharedExporterPtr& exporter,
                                               StatusCallback statusCallback) override;
  // Forgets the agent; "There is no agent for exporter {p e}" when there is none.
  Status DeleteAgentForExporter(const domain::ExporterId& id) override;

  std::size_t Size() const;

 private:
  Result<AgentPtr> addAgentForExporter(const SharedExporterPtr& exporter, StatusCallback statusCallback);

  AgentRunnerDeps deps_;
  logging::Logger logger_;
  std::chrono::milliseconds exportInterval_;
  mutable std::mutex mu_;
  std::map<domain::ExporterId, AgentPtr> agents_;
  pool::ParkedAgents<Agent> parked_;  // declared last: the parked agents are let go first
};

}  // namespace nolvo::exporters
