// The task creator's memory of files whose upload failed for a passing reason: each path is held back for a
// fixed time from the moment it is set (a lookup does not extend it). Used by one loop thread only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>

namespace nolvo::triggers {

class HoldBackCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit HoldBackCache(std::chrono::nanoseconds life, Clock clock = nullptr)
      : life_(life), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

  void Set(const std::string& path) { expiries_[path] = clock_() + life_; }
  // True while the path's entry has not expired.
  bool Has(const std::string& path) const {
    const auto it = expiries_.find(path);
    return it != expiries_.end() && clock_() < it->second;
  }
  void RemoveExpired() {
    const auto now = clock_();
    std::erase_if(expiries_, [now](const auto& entry) { return entry.second <= now; });
  }
  std::size_t Size() const { return expiries_.size(); }

 private:
  std::chrono::nanoseconds life_;
  Clock clock_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> expiries_;
};

}  // namespace nolvo::triggers
