// The layer that repeats a request after transport errors, 408 and 5xx answers, with a randomised pause
// between attempts. Every attempt sends the identical body: a body that can be started over (an open file, a
// buffer) is rewound before each repetition, so an upload of any size is streamed and never held in memory;
// any other stream is read into memory once. A body that cannot be read, or whose file changed between
// attempts, ends the call with that error instead of being repeated, and so does a response sink that cannot
// be written. The body is closed when the call returns. Each call has its own pause schedule; the layer holds no mutable state and serves any number of threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "net/http.h"
#include "util/clock.h"

namespace nolvo::net {

struct RetryOptions {
  // How many times a request may be repeated after its first attempt.
  int retryAttempts = 3;
  // Growth factor of the pause interval between attempts.
  double multiplier = 1.0;
  std::chrono::nanoseconds initialInterval = std::chrono::milliseconds(500);
  double randomisationFactor = 0.5;
  std::chrono::nanoseconds maxInterval = std::chrono::seconds(60);
  // Counted from the start of the first attempt; no repetition begins after it.
  std::chrono::nanoseconds maxElapsed = std::chrono::minutes(15);

  // The sources of randomness, waiting and time; tests replace them to see the computed pauses.
  // Draws uniformly from [0, 1).
  std::function<double()> uniform;
  // Waits `pause` unless `ctx` is cancelled first; returns true when it was cancelled.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds pause)> pause;
  Clock clock;
};

class RetryingHttpClient final : public HttpDoer {
 public:
  RetryingHttpClient(std::shared_ptr<HttpDoer> wrapped, int retryAttempts, double multiplier);
  RetryingHttpClient(std::shared_ptr<HttpDoer> wrapped, RetryOptions options);

  Result<Response> Do(Request request) override;

 private:
  std::shared_ptr<HttpDoer> wrapped_;
  RetryOptions options_;
};

}  // namespace nolvo::net
