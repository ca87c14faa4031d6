// The simulator's sense of time. Task progress and token expiry are computed from it, so tests can move time on
// (by an offset that the control interface adds) instead of sleeping. A frozen clock stands still except for
// those explicit advances, which makes every state change in a test deliberate.
#pragma once

#include <atomic>
#include <chrono>

namespace nolvo::cloudsim {

class SimClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit SimClock(bool frozen = false);

  TimePoint Now() const;
  void Advance(std::chrono::milliseconds by);
  std::chrono::milliseconds Offset() const { return std::chrono::milliseconds(offsetMs_.load()); }
  bool Frozen() const { return frozen_; }

 private:
  const bool frozen_;
  const TimePoint start_;
  std::atomic<long long> offsetMs_{0};
};

}  // namespace nolvo::cloudsim
