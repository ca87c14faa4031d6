// The scheduler that tests hand to the components that run jobs, for those that do not make their own. It lives
// as long as the test program: every component cancels its jobs before it goes, so no job outlives its test.
#pragma once

#include "logging/logger.h"
#include "jobs/scheduler.h"

namespace nolvo::testing {

inline Scheduler& SharedScheduler() {
  static auto* const scheduler = new Scheduler(logging::Logger());
  return *scheduler;
}

}  // namespace nolvo::testing
