// The one way in which an error ends the process: "Error: <text>" on standard error, optionally logged, exit
// status 1. A cancellation is not an error here and ends nothing.
#pragma once

#include <cstdio>

#include "logging/logger.h"
#include "util/error.h"

namespace nolvo::commands {

// Writes the "Error: " line (and logs "unexpected error occurred" when a logger is given); returns false for
// a cancellation, which is reported nowhere. Split from ExitOnErr so the report can be tested in-process.
bool ReportError(const Error& err, const logging::Logger* logger, std::FILE* out);

// Returns when `status` holds no error or a cancellation; otherwise reports it and ends the process with 1.
void ExitOnErr(const Status& status, const logging::Logger* logger = nullptr);
void ExitOnErr(const Error& err, const logging::Logger* logger = nullptr);

}  // namespace nolvo::commands
