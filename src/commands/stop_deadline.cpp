/*
 * Warns, flushes the log and leaves the process at once.
 */
#include "commands/stop_deadline.h"

#include <unistd.h>

#include <fmt/format.h>

namespace nolvo::commands {

void EndWithoutWaiting(const logging::Logger& logger) {
  logger.Warn(fmt::format("The stop did not end within {} ms (a folder's file system does not answer); the process "
                          "ends without waiting for it",
                          kStopDeadline.count()));
  // _exit runs no destructors or exit handlers, so nothing later would flush.
  logger.Sync();
  ::_exit(0);
}

}  // namespace nolvo::commands
