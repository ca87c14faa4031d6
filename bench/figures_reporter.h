// The console table of Google Benchmark, plus the figures of every benchmark kept for the comparisons that the
// programs print after it (a measure against its baseline from the same run). With repetitions the median
// stands for a benchmark, since single runs on a shared machine are noisy; without them its one run does.
#pragma once

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace nolvo::bench {

inline bool IsRepresentativeRun(const benchmark::BenchmarkReporter::Run& run) {
  using Run = benchmark::BenchmarkReporter::Run;
  if (run.error_occurred) return false;
  if (run.run_type == Run::RT_Aggregate) return run.aggregate_name == "median";
  return run.repetitions <= 1 && run.iterations > 0;
}

// Per iteration, in nanoseconds whatever unit the table shows.
struct Figures {
  double cpuNs = 0;
  double wallNs = 0;
  std::map<std::string, double> counters;
  double CpuMs() const { return cpuNs / 1e6; }
  double WallMs() const { return wallNs / 1e6; }
};

class FiguresReporter : public benchmark::ConsoleReporter {
 public:
  // Tabular output when it goes to a file, so that scripts can read the logs.
  FiguresReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!IsRepresentativeRun(run)) continue;
      const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      Figures& f = figures_[run.run_name.function_name];
      f.cpuNs = run.GetAdjustedCPUTime() * toNs;
      f.wallNs = run.GetAdjustedRealTime() * toNs;
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The figures of a benchmark by its function name ("BM_Events_Store"); none when it did not run or failed.
  std::optional<Figures> Find(const std::string& benchmark) const {
    const auto it = figures_.find(benchmark);
    if (it == figures_.end()) return std::nullopt;
    return it->second;
  }
  const std::map<std::string, Figures>& All() const { return figures_; }

 private:
  std::map<std::string, Figures> figures_;
};

}  // namespace nolvo::bench
