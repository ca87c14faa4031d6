// The guard that every loop, pass and user-interface operation runs under: an unexpected failure (an escaping
// exception) is logged at error level with its text as the message and the fields "panic" and "stack_trace",
// and the caller goes on.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logger.h"

namespace nolvo {

// The calling thread's stack, one frame per line, demangled where possible.
std::string CurrentStackTrace();

// The text of the exception being handled, `unknown` for one that carries no text; call only inside a catch
// block.
std::string CurrentExceptionText(std::string_view unknown = "unknown exception");

// Logs the exception being handled the way the guard does; call only inside a catch block.
void LogPanic(const logging::Logger& log);

// Runs `step`; returns false when it failed unexpectedly (after logging the failure).
template <typename F>
bool RunGuarded(const logging::Logger& log, F&& step) {
  try {
    std::forward<F>(step)();
    return true;
  } catch (...) {
    LogPanic(log);
    return false;
  }
}

}  // namespace nolvo
