/*
 * Holds one map from code to used flag, which every operation reads or changes under the same
 * mutex. Construction goes through Reset, so the starting state and the state after a reset are
 * built alike.
 */
#include "code_book.h"

namespace nolvo::cloudsim {

CodeBook::CodeBook(std::vector<std::string> codes) : initial_(std::move(codes)) { Reset(); }

RedeemResult CodeBook::Redeem(std::string_view code) {
  std::lock_guard lock(mutex_);
  const auto it = used_.find(code);
  if (it == used_.end()) return RedeemResult::Unknown;
  // Test and mark share one lock, so of two simultaneous redemptions just one succeeds.
  if (it->second) return RedeemResult::AlreadyUsed;
  it->second = true;
  return RedeemResult::Redeemed;
}

void CodeBook::Add(const std::string& code) {
  std::lock_guard lock(mutex_);
  used_[code] = false;
}

bool CodeBook::Remove(std::string_view code) {
  std::lock_guard lock(mutex_);
  const auto it = used_.find(code);
  if (it == used_.end()) return false;
  used_.erase(it);
  return true;
}

std::vector<CodeState> CodeBook::List() const {
  std::lock_guard lock(mutex_);
  std::vector<CodeState> out;
  for (const auto& [code, used] : used_) out.push_back({code, used});
  return out;
}

void CodeBook::Reset() {
  std::lock_guard lock(mutex_);
  used_.clear();
  for (const std::string& code : initial_) used_[code] = false;
}

}  // namespace nolvo::cloudsim
