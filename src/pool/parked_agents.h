// Where an agent pool keeps the agents it replaced or forgot until their threads have ended, so that no pool
// lock is ever held while an agent's threads are joined. Parking cancels the agent (which does not wait); each
// later park lets go of the parked agents that have ended, and the rest are let go (joined) when this object is
// destroyed. Any thread may park.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace nolvo::pool {

// `Agent` offers Cancel() (ends its threads without waiting) and Ended() (all of them have returned).
template <typename Agent>
class ParkedAgents {
 public:
  ParkedAgents() = default;
  ParkedAgents(const ParkedAgents&) = delete;
  ParkedAgents& operator=(const ParkedAgents&) = delete;
  ~ParkedAgents() {
    std::vector<std::shared_ptr<Agent>> parked;
    {
      std::lock_guard lock(mu_);
      parked.swap(parked_);
    }
    // `parked` lets go here, outside the lock.
  }

  void Park(std::shared_ptr<Agent> agent) {
    std::vector<std::shared_ptr<Agent>> ended;  // let go after the lock: a last owner joins threads that ended
    agent->Cancel();
    std::lock_guard lock(mu_);
    parked_.push_back(std::move(agent));
    std::erase_if(parked_, [&](std::shared_ptr<Agent>& parked) {
      if (!parked->Ended()) return false;
      ended.push_back(std::move(parked));
      return true;
    });
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Agent>> parked_;
};

}  // namespace nolvo::pool
