// The one Trigger record that the trigger service, a trigger agent and the agent's loops share. The service
// writes its fields (enabled, folder, status) from its threads while the loops read them from theirs, so the
// record lives behind a mutex: readers take a copy, writers change it in one step.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "domain/records.h"

namespace nolvo::triggers {

class SharedTrigger {
 public:
  explicit SharedTrigger(domain::Trigger trigger) : trigger_(std::move(trigger)) {}
  SharedTrigger(const SharedTrigger&) = delete;
  SharedTrigger& operator=(const SharedTrigger&) = delete;

  domain::Trigger Get() const {
    std::lock_guard lock(mu_);
    return trigger_;
  }

  // Runs `change` on the record with the lock held; `change` must not call back into this object.
  void Update(const std::function<void(domain::Trigger&)>& change) {
    std::lock_guard lock(mu_);
    change(trigger_);
  }

  domain::TriggerId Id() const {
    std::lock_guard lock(mu_);
    return trigger_.ID;
  }
  std::string Folder() const {
    std::lock_guard lock(mu_);
    return trigger_.Folder;
  }
  bool Enabled() const {
    std::lock_guard lock(mu_);
    return trigger_.Enabled;
  }
  domain::StatusType Status() const {
    std::lock_guard lock(mu_);
    return trigger_.Status;
  }
  void SetStatus(domain::StatusType status) {
    std::lock_guard lock(mu_);
    trigger_.Status = status;
  }

 private:
  mutable std::mutex mu_;
  domain::Trigger trigger_;
};

}  // namespace nolvo::triggers
