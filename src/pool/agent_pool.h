// Keeps at most one agent per id (a trigger agent per trigger, an exporter agent per exporter): hands out the
// agent of a record, replaces an agent whose record moved to another folder, forgets agents, and stops them all.
// The agent runtimes differ; the bookkeeping is this one template.
//
// Threading: any thread may call it. The pool's mutex is never held while an agent's threads are waited for: an
// agent that is replaced or forgotten is cancelled (which does not wait) and parked until its threads have
// ended; parked agents whose threads have ended are let go on later calls, and the rest when the pool is
// destroyed. Lock order: the caller's (a configuration service's), then the pool's, then an agent's.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "pool/parked_agents.h"
#include "util/error.h"

namespace nolvo::pool {

// What a configuration service needs of its pool. `Agent` names its shared record type `Shared` (with Id() and
// Folder()) and its status callback type `StatusCallback`; it offers Folder() (the folder it was made for),
// Stop(), Cancel() and Ended().
template <typename Agent>
class AgentRegistry {
 public:
  using Shared = typename Agent::Shared;
  using Id = typename Shared::IdType;
  using StatusCallback = typename Agent::StatusCallback;

  virtual ~AgentRegistry() = default;
  virtual Result<std::shared_ptr<Agent>> GetOrCreateAgent(std::shared_ptr<Shared> record,
                                                          StatusCallback statusCallback) = 0;
  virtual Status DeleteAgent(const Id& id) = 0;
  virtual void StopAll() = 0;
};

template <typename Agent>
class AgentPool : public AgentRegistry<Agent> {
 public:
  using Base = AgentRegistry<Agent>;
  using Shared = typename Base::Shared;
  using Id = typename Base::Id;
  using StatusCallback = typename Base::StatusCallback;
  // Makes a new, idle agent for a record.
  using Factory = std::function<std::shared_ptr<Agent>(std::shared_ptr<Shared>, StatusCallback)>;

  explicit AgentPool(Factory makeAgent) : makeAgent_(std::move(makeAgent)) {}
  AgentPool(const AgentPool&) = delete;
  AgentPool& operator=(const AgentPool&) = delete;

  // The record's agent when it exists for the record's current folder (its own record and callback are kept);
  // otherwise a new, idle agent with this record and callback (an agent for another folder is stopped and
  // replaced).
  Result<std::shared_ptr<Agent>> GetOrCreateAgent(std::shared_ptr<Shared> record,
                                                  StatusCallback statusCallback) override {
    std::shared_ptr<Agent> replaced;
    std::shared_ptr<Agent> agent;
    {
      std::lock_guard lock(mu_);
      const Id id = record->Id();
      if (auto it = agents_.find(id); it != agents_.end()) {
        // The service changes the shared record in place, so the agent's own folder is what tells a move.
        if (it->second->Folder() == record->Folder()) return it->second;
        it->second->Stop();
        replaced = std::move(it->second);
        agents_.erase(it);
      }
      agent = makeAgent_(std::move(record), std::move(statusCallback));
      agents_.emplace(id, agent);
    }
    if (replaced) parked_.Park(std::move(replaced));
    return agent;
  }

  // Forgets the record's agent and ends its threads without waiting for them; an unknown id is no error.
  Status DeleteAgent(const Id& id) override {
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

  // Stops every agent; they stay in the pool.
  void StopAll() override {
    std::lock_guard lock(mu_);
    for (auto& [id, agent] : agents_) agent->Stop();
  }

  // The record's agent, or null when it has none.
  std::shared_ptr<Agent> Find(const Id& id) const {
    std::lock_guard lock(mu_);
    auto it = agents_.find(id);
    return it == agents_.end() ? nullptr : it->second;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return agents_.size();
  }

 private:
  Factory makeAgent_;
  mutable std::mutex mu_;
  std::map<Id, std::shared_ptr<Agent>> agents_;
  ParkedAgents<Agent> parked_;  // declared last: the parked agents are let go first
};

}  // namespace nolvo::pool
