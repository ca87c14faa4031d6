// Interrupt and terminate signals as a queue: blocked in every thread (so they must be blocked before the
// first thread starts) and taken one at a time with sigwait. Signals that arrive after the first one stay
// pending and are never delivered, so they cannot cut short the stop that follows.
#pragma once

namespace nolvo::commands {

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards.
void BlockTerminationSignals();

// Waits for SIGINT or SIGTERM (blocked before) and returns its number.
int WaitForTerminationSignal();

}  // namespace nolvo::commands
