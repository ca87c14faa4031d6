// Entries per second written by the structured logger into the rotating log file, with and without fields,
// against a baseline measured in the same run: write(2) of a preformatted line of the same length to a file
// opened for appending. The ratio printed at the end is logger time per entry over baseline time per entry.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "domain/records.h"
#include "figures_reporter.h"
#include "logging/json_file_core.h"
#include "logging/logger.h"
#include "logging/rotating_file_writer.h"

namespace {

namespace stdfs = std::filesystem;
using nolvo::logging::F;

// A folder of its own per benchmark, removed afterwards with every rotated backup in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ =
        stdfs::temp_directory_path() / ("nolvo-bench-log-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    stdfs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  stdfs::path path_;
};

// Small enough that a run rotates several times, so rotation is part of the cost.
constexpr std::int64_t kMaxBytes = 16LL * 1024 * 1024;

nolvo::logging::Logger FileLogger(const std::string& path, std::shared_ptr<nolvo::logging::RotatingFileWriter>& w) {
  w = std::make_shared<nolvo::logging::RotatingFileWriter>(
      nolvo::logging::RotatingFileWriter::Options{.path = path, .maxBytes = kMaxBytes});
  return nolvo::logging::Logger(std::make_shared<nolvo::logging::JsonFileCore>(nolvo::logging::Level::Debug, w));
}

const nolvo::domain::TriggerId kTrigger = [] {
  nolvo::domain::TriggerId id;
  id.ProjectId = nolvo::domain::EntityId::NewRandom();
  id.TriggerId = nolvo::domain::EntityId::NewRandom();
  return id;
}();
const nolvo::Error kError = nolvo::Error::Wrap("could not move file", nolvo::Error("permission denied"));

void BM_LoggerNoFields(benchmark::State& state) {
  ScratchDir dir;
  std::shared_ptr<nolvo::logging::RotatingFileWriter> writer;
  const auto log = FileLogger(dir.File("agent.log"), writer);
  for (auto _ : state) log.Info("Discovered a new file in the watched folder");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerNoFields);

void BM_LoggerWithFields(benchmark::State& state) {
  ScratchDir dir;
  std::shared_ptr<nolvo::logging::RotatingFileWriter> writer;
  const auto agentLog =
      FileLogger(dir.File("agent.log"), writer).With({F("project", kTrigger.ProjectId), F("trigger", kTrigger)});
  for (auto _ : state) {
    agentLog.Warn("Failed to move file", {F("folder", "/home/user/Nolvo/Invoices"),
                                          F("file", "/home/user/Nolvo/Invoices/scan 0001.pdf"), F("error", kError)});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerWithFields);

// The line the logger would write for the entry, written as it is.
void RawWrite(benchmark::State& state, const std::string& line) {
  ScratchDir dir;
  const std::string path = dir.File("raw.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::int64_t size = 0;
  for (auto _ : state) {
    if (size + static_cast<std::int64_t>(line.size()) > kMaxBytes) {
      // Same file size limit as the logger, without renaming: start over.
      ::close(fd);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
      size = 0;
    }
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    size += static_cast<std::int64_t>(line.size());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  state.counters["line_bytes"] = static_cast<double>(line.size());
}

std::string EncodedLine(bool withFields) {
  using namespace nolvo::logging;
  const Entry entry{withFields ? Level::Warn : Level::Info, nolvo::Time::Now(),
                    withFields ? "Failed to move file" : "Discovered a new file in the watched folder"};
  if (!withFields) return JsonFileCore::Encode(entry, ::getpid(), {}, {}) + "\n";
  const Field acc[] = {F("project", kTrigger.ProjectId), F("trigger", kTrigger)};
  const Field own[] = {F("folder", "/home/user/Nolvo/Invoices"), F("file", "/home/user/Nolvo/Invoices/scan 0001.pdf"),
                       F("error", kError)};
  return JsonFileCore::Encode(entry, ::getpid(), acc, own) + "\n";
}

void BM_RawWriteBaselineNoFields(benchmark::State& state) { RawWrite(state, EncodedLine(false)); }
BENCHMARK(BM_RawWriteBaselineNoFields);

void BM_RawWriteBaselineWithFields(benchmark::State& state) { RawWrite(state, EncodedLine(true)); }
BENCHMARK(BM_RawWriteBaselineWithFields);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nolvo::bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // By CPU time per entry: the work is single-threaded, and on a shared machine the wall clock mostly measures
  // the other programs.
  const auto ratio = [&](const char* logger, const char* baseline, const char* key) {
    const auto l = reporter.Find(logger), b = reporter.Find(baseline);
    if (!l || !b || b->cpuNs <= 0) return;
    std::printf("%-22s %10.0f entries/s  baseline %10.0f lines/s  logger/baseline time ratio %.2f\n", logger,
                1e9 / l->cpuNs, 1e9 / b->cpuNs, l->cpuNs / b->cpuNs);
    std::printf("RESULT %s %.0f %.0f\n", key, 1e9 / l->cpuNs, 1e9 / b->cpuNs);
  };
  ratio("BM_LoggerNoFields", "BM_RawWriteBaselineNoFields", "log_entries_per_s");
  ratio("BM_LoggerWithFields", "BM_RawWriteBaselineWithFields", "log_entries_with_fields_per_s");
  benchmark::Shutdown();
  return 0;
}
