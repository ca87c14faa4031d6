#include "commands/exit_on_err.h"

#include <cstdlib>

#include <fmt/format.h>

#include "util/context.h"

namespace nolvo::commands {

bool ReportError(const Error& err, const logging::Logger* logger, std::FILE* out) {
  if (Is(err, ErrContextCanceled)) return false;
  fmt::print(out, "Error: {}\n", err.Text());
  std::fflush(out);
  if (logger != nullptr) {
    logger->Error("unexpected error occurred", {logging::F("error", err)});
    logger->Sync();
  }
  return true;
}

void ExitOnErr(const Error& err, const logging::Logger* logger) {
  if (!ReportError(err, logger, stderr)) return;
  // Background threads may still run; ending at once keeps them from touching destroyed statics.
  std::_Exit(1);
}

void ExitOnErr(const Status& status, const logging::Logger* logger) {
  if (status) return;
  ExitOnErr(status.error(), logger);
}

}  // namespace nolvo::commands
