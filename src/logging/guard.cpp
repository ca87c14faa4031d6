/*
 * Turns the exception being handled into a log entry: LogPanic, called from RunGuarded's catch
 * block, gets its text by rethrowing it and adds the demangled stack of the current thread.
 */
#include "logging/guard.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace nolvo {

namespace {

// backtrace_symbols gives "binary(mangled+0x12) [0xaddr]"; the mangled part is made readable.
std::string DemangleFrame(const char* frame) {
  std::string text(frame);
  const auto open = text.find('(');
  const auto plus = text.find('+', open == std::string::npos ? 0 : open);
  // In "app(_Z3foov+0x12)" open is 3 and plus 11, leaving 7 mangled characters; "app(+0x12)" has
  // no symbol and stays unchanged.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return text;
  const std::string mangled = text.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  if (status != 0 || !name) return text;
  return text.substr(0, open + 1) + name.get() + text.substr(plus);
}

}  // namespace

std::string CurrentStackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  // One malloc'd block holds the array and its strings, so only the array is freed.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  if (!symbols) return {};
  std::string trace;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    trace += DemangleFrame(symbols.get()[i]);
    trace += '\n';
  }
  return trace;
}

std::string CurrentExceptionText(std::string_view unknown) {
  try {
    // Rethrows the current exception to sort it by type; with none being handled this calls
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return std::string(unknown);
  }
}

void LogPanic(const logging::Logger& log) {
  const std::string text = CurrentExceptionText();
  // Unwinding has already happened, so the trace shows the path to the catch block, not the throw.
  log.Error(text, {logging::F("panic", text), logging::F("stack_trace", logging::Bytes{CurrentStackTrace()})});
}

}  // namespace nolvo
