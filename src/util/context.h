// Cancellation contexts. A Context is a cheap handle on a shared cancellation state; cancelling a context
// cancels every context derived from it. Background loops wait with WaitFor(), which returns early when the
// context is cancelled, so that no sleeping loop holds up the end of the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/error.h"

namespace nolvo {

// The error that cancelled work returns; ExitOnErr treats it as no error at all.
inline const Error ErrContextCanceled = Error::Sentinel("context canceled");

class Context {
 public:
  // The never-cancelled root.
  static Context Background();

  // A new context that is cancelled when `parent` is, or when Cancel() is called on it.
  static Context WithCancel(const Context& parent);

  void Cancel() const;
  bool Cancelled() const;
  // ErrContextCanceled once cancelled; callers return it as their error.
  Error Err() const { return ErrContextCanceled; }

  // Waits for `d`; returns true when the context was (or became) cancelled, false when the time ran out.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Waits until cancelled.
  void Wait() const;

  // Runs `callback` once on cancellation (at once when already cancelled) until the registration ends.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    void Reset();
    struct State;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> callback) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend struct Registration::State;
};

// Cancels its context when it goes out of scope.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { ctx_.Cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context ctx_;
};

}  // namespace nolvo
