/*
 * Adds an atomic millisecond offset to the start time or the running steady clock, so Now and
 * Advance work across threads without a lock.
 */
#include "sim_clock.h"

namespace nolvo::cloudsim {

SimClock::SimClock(bool frozen) : frozen_(frozen), start_(std::chrono::steady_clock::now()) {}

SimClock::TimePoint SimClock::Now() const {
  const TimePoint base = frozen_ ? start_ : std::chrono::steady_clock::now();
  return base + std::chrono::milliseconds(offsetMs_.load());
}

void SimClock::Advance(std::chrono::milliseconds by) { offsetMs_.fetch_add(by.count()); }

}  // namespace nolvo::cloudsim
