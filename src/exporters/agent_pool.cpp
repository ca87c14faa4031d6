/*
 * Hands out one agent per exporter from a map keyed by exporter id, replacing an agent once the
 * exporter's folder differs from the one it was built for. Agents leave the map under mu_ but are
 * parked after it is released, because letting go of an agent can mean waiting for its loop.
 */
#include "exporters/agent_pool.h"

namespace nolvo::exporters {

AgentPool::AgentPool(AgentRunnerDeps deps, logging::Logger logger, std::chrono::milliseconds exportInterval)
    : deps_(std::move(deps)), logger_(std::move(logger)), exportInterval_(exportInterval) {}

Result<AgentPtr> AgentPool::GetOrCreateAgentForExporter(const SharedExporterPtr& exporter,
                                                        StatusCallback statusCallback) {
  AgentPtr replaced;
  Result<AgentPtr> agent;
  {
    std::lock_guard lock(mu_);
    const domain::ExporterId id = exporter->ID();
    if (auto it = agents_.find(id); it != agents_.end()) {
      // An agent that is kept also keeps its first callback; the one passed in is dropped.
      if (it->second->BuiltForFolder() == exporter->Folder()) return it->second;
      it->second->Stop();
      replaced = std::move(it->second);
      // The old entry has to go before the new agent is added, as addAgentForExporter refuses an
      // id that is still in the map.
      agents_.erase(it);
    }
    agent = addAgentForExporter(exporter, std::move(statusCallback));
  }
  if (replaced) parked_.Park(std::move(replaced));
  return agent;
}

Result<AgentPtr> AgentPool::addAgentForExporter(const SharedExporterPtr& exporter, StatusCallback statusCallback) {
  const domain::ExporterId id = exporter->ID();
  if (agents_.contains(id)) return Fail("Agent already exists for exporter {}", id.String());
  auto agent = std::make_shared<Agent>(exporter, deps_, logger_, std::move(statusCallback), exportInterval_);
  agents_.emplace(id, agent);
  return agent;
}

Status AgentPool::DeleteAgentForExporter(const domain::ExporterId& id) {
  AgentPtr removed;
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return Fail("There is no agent for exporter {}", id.String());
    removed = std::move(it->second);
    agents_.erase(it);
  }
  parked_.Park(std::move(removed));
  return Ok();
}

std::size_t AgentPool::Size() const {
  std::lock_guard lock(mu_);
  return agents_.size();
}

}  // namespace nolvo::exporters
