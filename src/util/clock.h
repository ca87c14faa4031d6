// The one clock type of the program. Everything that reads the time takes a Clock by value, so that a test can
// hand in a clock it moves itself instead of waiting for real time to pass. A default Clock reads the system:
// the wall clock (in the local zone) for times that are stored or shown, the steady clock for intervals and
// deadlines. A test clock is built from a function returning either kind; the other kind stays the system's.
// Copies are cheap and may be read from any thread, provided the test's function may.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

#include "util/time.h"

namespace nolvo {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  Clock() = default;
  template <typename F>
    requires std::is_invocable_r_v<Time, F> && (!std::same_as<std::remove_cvref_t<F>, Clock>)
  Clock(F wall) : wall_(std::move(wall)) {}  // NOLINT(google-explicit-constructor): tests assign lambdas
  template <typename F>
    requires std::is_invocable_r_v<SteadyTime, F> && (!std::same_as<std::remove_cvref_t<F>, Clock>)
  Clock(F steady) : steady_(std::move(steady)) {}  // NOLINT(google-explicit-constructor)

  Time Now() const { return wall_ ? wall_() : Time::Now(); }
  SteadyTime Steady() const { return steady_ ? steady_() : std::chrono::steady_clock::now(); }

 private:
  std::function<Time()> wall_;
  std::function<SteadyTime()> steady_;
};

}  // namespace nolvo
