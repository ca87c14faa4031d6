// The one shape of every periodic loop: a pass at once, then one after every interval, until the context is
// cancelled. Each pass runs under the guard, so an unexpected failure is logged and the next pass still comes;
// the wait ends as soon as the context is cancelled, so a sleeping loop never holds up the end of the process.
// Runs on the caller's thread (a loop's own thread) and returns once the context is cancelled.
#pragma once

#include <chrono>

#include "logging/guard.h"
#include "logging/logger.h"
#include "util/context.h"

namespace nolvo {

template <typename Pass>
void RunEvery(const Context& ctx, std::chrono::nanoseconds interval, const logging::Logger& log, Pass&& pass) {
  for (;;) {
    RunGuarded(log, pass);
    if (ctx.Cancelled() || ctx.WaitFor(interval)) return;
  }
}

}  // namespace nolvo
