// The task creator's memory of files whose upload failed for a passing reason: each path is held back for a
// fixed time from the moment it is set (a lookup does not extend it). Not synchronised: the task creator calls it
// from its loop thread, and its parallel uploads set entries under the pass's own lock.
#pragma once

#include <chrono>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace nolvo::triggers {

class HoldBackCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit HoldBackCache(std::chrono::nanoseconds life, Clock clock = {}) : life_(life), clock_(std::move(clock)) {}

  void Set(const std::string& path) { Set(path, life_); }
  // Holds the file back for `life` instead of the cache's own time.
  void Set(const std::string& path, std::chrono::nanoseconds life) {
    const TimePoint expiry = clock_.Steady() + life;
    expiries_[path] = expiry;
    queue_.emplace(expiry, path);
  }
  // True while the path's entry has not expired.
  bool Has(std::string_view path) const {
    const auto it = expiries_.find(path);
    return it != expiries_.end() && clock_.Steady() < it->second;
  }
  // Removes the expired entries; the work is in proportion to their number, not to all held-back files.
  void RemoveExpired() {
    const TimePoint now = clock_.Steady();
    while (!queue_.empty() && queue_.top().first <= now) {
      const auto& [expiry, path] = queue_.top();
      // An entry set again later has a younger expiry in the queue; only its last one removes it.
      if (const auto it = expiries_.find(path); it != expiries_.end() && it->second == expiry) expiries_.erase(it);
      queue_.pop();
    }
  }
  std::size_t Size() const { return expiries_.size(); }
  // When the soonest entry runs out; none while nothing is held back.
  std::optional<TimePoint> NextExpiry() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.top().first;
  }

 private:
  using Expiry = std::pair<TimePoint, std::string>;
  struct Later {
    bool operator()(const Expiry& a, const Expiry& b) const { return a.first > b.first; }
  };

  std::chrono::nanoseconds life_;
  Clock clock_;
  // Looked up by a path's view, without a copy: a pass asks about every pending file.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
  };
  std::unordered_map<std::string, TimePoint, PathHash, std::equal_to<>> expiries_;
  std::priority_queue<Expiry, std::vector<Expiry>, Later> queue_;  // soonest expiry on top
};

}  // namespace nolvo::triggers
