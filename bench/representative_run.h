// Which of Google Benchmark's reported runs stands for its benchmark when the figures are compared afterwards.
#pragma once

#include <benchmark/benchmark.h>

namespace nolvo::bench {

// With repetitions the median stands for the benchmark (the machine is shared, so single runs are noisy), and the
// single runs and other aggregates are left out; without them the one run does.
inline bool IsRepresentativeRun(const benchmark::BenchmarkReporter::Run& run) {
  using Run = benchmark::BenchmarkReporter::Run;
  if (run.run_type == Run::RT_Aggregate) return run.aggregate_name == "median";
  return run.repetitions <= 1;
}

}  // namespace nolvo::bench
