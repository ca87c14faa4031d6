// The whole agent, as the user runs it: the real nolvo-fsa program, headless, with its fixed intervals
// (discovery 5 s, task creation 1 s, status monitor 10 s, export 10 s), signed in to the cloud simulator on
// loopback. One thousand files are dropped into the trigger folder at once; the time runs until every one of
// them has been uploaded, exported below the exporter folder and filed into "completed" (the simulator marks a
// task completed only after its export was reported, so a file in "completed" has its export written).
//
// Beside it, in the same run and with the same agent, the floor that the intervals allow: the time one file
// alone takes on the same road. The ratio is the thousand-file time over that floor. The agent's CPU seconds
// and its peak resident memory are read from /proc for the thousand-file run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "process_stats.h"
#include "support/program_process.h"
#include "support/sim_process.h"

namespace {

using nolvo::bench::CpuSeconds;
using nolvo::bench::StatusMiB;
using nolvo::testing::ProgramProcess;
using nolvo::testing::SimProcess;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
// How often the benchmark looks at the agent's folders, rarely enough not to compete with it.
constexpr std::chrono::milliseconds kPoll{100};

constexpr int kFiles = 1000;
constexpr const char* kDemoProject = "8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4";
constexpr const char* kDemoTrigger = "c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01";
constexpr const char* kDemoExporter = "d3d94468-02a4-4e5b-9c7f-6a8b0c1d2e31";

std::size_t CountEntries(const stdfs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

std::string PdfOf(const std::string& name) {
  std::string body = "%PDF-1.4\n% " + name + "\n";
  while (body.size() < 4096) body += "0 0 0 RG 0 0 612 792 re f\n";
  return body + "%%EOF\n";
}

struct Run {
  double floorSeconds = 0, batchSeconds = 0, batchCpuSeconds = 0, runCpuSeconds = 0, peakMiB = 0;
  double uploadedSeconds = 0, exportedSeconds = 0;
  bool ok = false;
  std::string error;
};

Run RunOnce() {
  Run run;
  std::random_device rd;
  const stdfs::path root = stdfs::temp_directory_path() / fmt::format("nolvo-bench-e2e-{}-{}", ::getpid(), rd());
  const stdfs::path config = root / "config", in = root / "in", out = root / "out", staging = root / "staging";
  for (const auto& d : {config, in, out, staging}) stdfs::create_directories(d);

  SimProcess sim({"--step-ms", "0"}, root);
  if (!sim.Running()) {
    run.error = "the simulator did not start: " + sim.Stderr();
    return run;
  }
  const std::string& url = sim.Url();

  WriteFile(config / "contexts.yaml", fmt::format("current-context: live\ncontexts:\n- name: live\n  url: {}\n"
                                                 "  id: demo-client\n  secret: demo-secret\n",
                                                 url));
  stdfs::permissions(config / "contexts.yaml", stdfs::perms::owner_read | stdfs::perms::owner_write);
  WriteFile(config / "trigger-folders.yaml",
           fmt::format("folders:\n    - triggerId: {}\n      projectId: {}\n      folderPath: {}\n      enabled: true\n",
                       kDemoTrigger, kDemoProject, in.string()));
  WriteFile(config / "exporter-folders.yaml",
           fmt::format("folders:\n    - exporterId: {}\n      projectId: {}\n      folderPath: {}\n"
                       "      enabled: true\n      status: 0\n",
                       kDemoExporter, kDemoProject, out.string()));

  ProgramProcess agent({.program = NOLVO_FSA_BINARY,
                        .args = {"app", "--headless", "--config-dir", config.string()},
                        .outputDir = root,
                        .outputName = "agent-",
                        .stopSignal = SIGTERM});
  if (!WaitFor([&] { return stdfs::exists(in / ".nolvo.lock"); }, std::chrono::seconds(30), kPoll)) {
    run.error = "the agent did not start: " + agent.Stderr();
    return run;
  }

  // The floor: one file alone on the same road.
  WriteFile(staging / "floor.pdf", PdfOf("floor.pdf"));
  auto started = Clock::now();
  stdfs::rename(staging / "floor.pdf", in / "floor.pdf");
  if (!WaitFor([&] { return stdfs::exists(in / "completed" / "floor.pdf"); }, std::chrono::seconds(120), kPoll)) {
    run.error = "the single file did not complete";
    return run;
  }
  run.floorSeconds = std::chrono::duration<double>(Clock::now() - started).count();

  // A thousand at once: written beforehand, then moved in one after another as fast as renames go.
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back(fmt::format("doc-{:04}.pdf", i));
    WriteFile(staging / names.back(), PdfOf(names.back()));
  }
  const double cpuBefore = CpuSeconds(agent.pid());
  started = Clock::now();
  for (const auto& name : names) stdfs::rename(staging / name, in / name);
  // Phases on the way, for reading where the time goes: every file out of the top folder (uploaded), every
  // export written, every file filed.
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  const bool done = WaitFor(
      [&] {
        if (run.uploadedSeconds == 0 && CountEntries(in) <= 7) run.uploadedSeconds = seconds();  // lock + 6 folders
        if (run.exportedSeconds == 0 && CountEntries(out) >= static_cast<std::size_t>(kFiles + 1)) {
          std::size_t written = 0;
          for (const auto& name : names) {
            written += stdfs::exists(out / name.substr(0, name.size() - 4) / "original" / name);
          }
          if (written == names.size()) run.exportedSeconds = seconds();
        }
        return CountEntries(in / "completed") == static_cast<std::size_t>(kFiles + 1);
      },
      std::chrono::seconds(1800), kPoll);
  run.batchSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  run.batchCpuSeconds = CpuSeconds(agent.pid()) - cpuBefore;
  run.runCpuSeconds = CpuSeconds(agent.pid());
  run.peakMiB = StatusMiB(agent.pid(), "VmHWM:");
  if (!done) {
    run.error = fmt::format("only {} of {} files completed", CountEntries(in / "completed"), kFiles + 1);
    return run;
  }
  std::size_t exported = 0;
  for (const auto& name : names) {
    const std::string stem = name.substr(0, name.size() - 4);
    exported += stdfs::exists(out / stem / "original" / name) && stdfs::exists(out / stem / (stem + ".json"));
  }
  if (exported != names.size()) {
    run.error = fmt::format("only {} of {} exports written", exported, names.size());
    return run;
  }
  agent.Signal(SIGTERM);
  if (const auto ended = agent.Wait(std::chrono::seconds(60)); !ended.exited || ended.code != 0) {
    run.error = "the agent did not stop cleanly";
    return run;
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
  run.ok = true;
  return run;
}

void BM_ThousandFilesThroughTheAgent(benchmark::State& state) {
  for (auto _ : state) {
    const Run run = RunOnce();
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    state.SetIterationTime(run.batchSeconds);
    state.counters["files"] = kFiles;
    state.counters["batch_s"] = run.batchSeconds;
    state.counters["floor_one_file_s"] = run.floorSeconds;
    state.counters["floor_worst_case_s"] = 5 + 1 + 10 + 10;
    state.counters["all_uploaded_s"] = run.uploadedSeconds;
    state.counters["all_exported_s"] = run.exportedSeconds;
    state.counters["ratio_to_one_file"] = run.batchSeconds / run.floorSeconds;
    state.counters["files_per_s"] = kFiles / run.batchSeconds;
    state.counters["agent_cpu_s_batch"] = run.batchCpuSeconds;
    state.counters["agent_cpu_s_run"] = run.runCpuSeconds;
    state.counters["agent_peak_rss_MiB"] = run.peakMiB;
    fmt::print("RESULT burst_s {:.2f} {:.2f}\n", run.batchSeconds, run.floorSeconds);
  }
}

BENCHMARK(BM_ThousandFilesThroughTheAgent)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
