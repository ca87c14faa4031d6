// What a running process has cost so far, read from /proc: its CPU seconds, its threads and its memory figures;
// and a scratch folder for a run. Used by the benchmarks that run the real agent as a program of its own.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/test_support.h"

namespace nolvo::bench {

// User plus system CPU seconds of a running process.
inline double CpuSeconds(pid_t pid) {
  const std::string stat = nolvo::testing::ReadFile(fmt::format("/proc/{}/stat", pid));
  // The command name may hold spaces; the fields that follow it are counted from its closing parenthesis.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Seconds the threads of a running process have spent on a CPU, from the scheduler's own count in
// /proc/<pid>/task/<tid>/schedstat: exact, where the user and system times above are sampled at the clock tick
// (a hundredth of a second), too coarse for a process that runs a few milliseconds a second. Threads that
// ended are not counted, so compare two readings only across a span in which the process ends none.
inline double RunSeconds(pid_t pid) {
  std::error_code ec;
  unsigned long long ns = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream in(nolvo::testing::ReadFile(task.path() / "schedstat"));
    unsigned long long onCpu = 0;
    if (in >> onCpu) ns += onCpu;
  }
  return static_cast<double>(ns) / 1e9;
}

// How often the threads of a running process have gone to sleep and been woken (voluntary context switches,
// summed over /proc/<pid>/task/<tid>/status): what an idle process pays for each timer and hand-over. Like
// RunSeconds, compare two readings only across a span in which the process ends no thread.
inline double WakeUps(pid_t pid) {
  std::error_code ec;
  double n = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::istringstream in(nolvo::testing::ReadFile(task.path() / "status"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) n += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

// The number on a line of /proc/<pid>/status, e.g. "Threads:" or "VmRSS:" (in KiB); -1 without that line.
inline double StatusNumber(pid_t pid, const char* key) {
  std::istringstream in(nolvo::testing::ReadFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stod(line.substr(std::strlen(key)));
  }
  return -1;
}

// A memory line of /proc/<pid>/status in MiB, e.g. "VmRSS:" (resident now) or "VmHWM:" (peak resident).
inline double StatusMiB(pid_t pid, const char* key) {
  const double kib = StatusNumber(pid, key);
  return kib < 0 ? 0 : kib / 1024.0;
}

// The resident pages no other process maps (private clean and dirty, from /proc/<pid>/smaps_rollup), in MiB: what
// the process costs beyond the library code it shares.
inline double PrivateMiB(pid_t pid) {
  std::istringstream in(nolvo::testing::ReadFile(fmt::format("/proc/{}/smaps_rollup", pid)));
  double kib = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
      kib += std::stod(line.substr(line.find(':') + 1));
    }
  }
  return kib / 1024.0;
}

// A new empty folder of its own for one run under the system's temporary folder, "nolvo-<name>-<pid>-<random>".
inline std::filesystem::path NewScratchFolder(std::string_view name) {
  std::random_device rd;
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / fmt::format("nolvo-{}-{}-{}", name, ::getpid(), rd());
  std::filesystem::create_directories(root);
  return root;
}

}  // namespace nolvo::bench
