// How long an orderly stop may take before the process ends without it. The stop waits for the jobs under way,
// and a job inside a call into a file system that does not answer (a hung network share) cannot be ended from
// here: the kernel returns from that call only when the share answers, which may be minutes later. Past the
// deadline the process ends all the same, and loses nothing by it: every state the agent keeps is committed to
// SQLite before the step that depends on it (a commit is on disk once it returns; a transaction cut short is
// rolled back by the next start), each step is written so that a kill at any instant leaves it done or to be
// done again (as the crash tests kill the agent), and the log is flushed first. The lock left on the hung share
// goes stale after a minute, as any lock of an ended agent does.
#pragma once

#include <chrono>

#include "logging/logger.h"

namespace nolvo::commands {

inline constexpr std::chrono::milliseconds kStopDeadline{1500};

// Logs that the stop did not end in time, flushes the log and ends the process with status 0 (the stop was asked
// for) without waiting for any thread.
[[noreturn]] void EndWithoutWaiting(const logging::Logger& logger);

}  // namespace nolvo::commands
