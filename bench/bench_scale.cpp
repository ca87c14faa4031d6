// What the agent costs as its bindings grow: the real nolvo-fsa program, headless, signed in to the cloud
// simulator, with N projects of one file-system trigger and one file-system exporter each (default intervals),
// for N = 1, 10, 100 and 1000 (or the counts given). For each N, one run after the other:
//
//  - after start-up has settled, over the measured span: the agent's threads, its resident memory, its CPU time
//    (the scheduler's exact count, in percent of one core) and the requests the simulator answered per second;
//  - then one file dropped into the last trigger folder: the time until it is in "processing" (uploaded) and
//    until it is in "completed" (its task finished and its export reported);
//  - then `--drops` files (20 by default) dropped one at a time into the same folder, each after a random pause of
//    up to 5 s (the listing interval), so that the drops fall at every phase of a periodic pass: the median and
//    the worst time from a drop until the file is in "processing" (its upload has been answered).
//
// N = 1 is the baseline of the latency figures: a file in the last of many folders should be as quick as in the
// only one. The simulator moves a task through "queued" and "running" in a second each (its default).
//
// Run the release build: build/release/bench/bench_scale [--seconds=N] [--counts=1,10,100,1000] [--agent=PATH]
// (--agent measures another build of nolvo-fsa, for a before-and-after comparison on the same simulator).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_config.h"
#include "process_stats.h"
#include "support/program_process.h"
#include "support/sim_process.h"

namespace {

using nolvo::bench::FolderBinding;
using nolvo::bench::NewScratchFolder;
using nolvo::bench::RunSeconds;
using nolvo::bench::StatusMiB;
using nolvo::bench::StatusNumber;
using nolvo::bench::Uuid;
using nolvo::bench::WakeUps;
using nolvo::bench::WriteAgentConfig;
using nolvo::testing::ProgramProcess;
using nolvo::testing::SimProcess;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
// How often the benchmark looks at the agent's folders, rarely enough not to compete with it.
constexpr std::chrono::milliseconds kPoll{100};

std::string PdfOf(const std::string& name) {
  std::string body = "%PDF-1.4\n% " + name + "\n";
  while (body.size() < 4096) body += "0 0 0 RG 0 0 612 792 re f\n";
  return body + "%%EOF\n";
}

// Every request the simulator has answered, over all its endpoints.
double RequestCount(SimProcess& sim) {
  const nlohmann::json stats = sim.Stats();
  if (!stats.is_object() || !stats.contains("requests")) return -1;
  double n = 0;
  for (const auto& [endpoint, count] : stats["requests"].items()) n += count.get<double>();
  return n;
}

struct Measured {
  int bindings = 0;
  long threads = -1;
  double rssMiB = 0, cpuPercent = -1, wakeUpsPerSecond = -1, requestsPerSecond = -1, startSeconds = 0;
  double toProcessingSeconds = -1, toCompletedSeconds = -1;
  double dropMedianSeconds = -1, dropWorstSeconds = -1;
  std::string error;
};

// Drops `count` files into `folder` one after the other, each after a random pause of up to 5 s once the one
// before is uploaded; the seconds from each drop until the file is in "processing". Empty when one never gets
// there.
std::vector<double> DropOneAtATime(const stdfs::path& folder, const stdfs::path& staging, int count) {
  std::mt19937 random(20270103);
  std::uniform_int_distribution<int> pauseMs(0, 5000);
  std::vector<double> seconds;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
    const std::string name = fmt::format("drop-{}.pdf", i);
    WriteFile(staging / name, PdfOf(name));
    const auto dropped = Clock::now();
    stdfs::rename(staging / name, folder / name);
    const bool uploaded = WaitFor(
        [&] { return !stdfs::exists(folder / name) && !stdfs::exists(staging / name); }, std::chrono::seconds(60),
        std::chrono::milliseconds(20));
    if (!uploaded) return {};
    seconds.push_back(std::chrono::duration<double>(Clock::now() - dropped).count());
  }
  return seconds;
}

Measured RunOnce(const std::string& program, int n, int seconds, int drops) {
  Measured m;
  m.bindings = n;
  const stdfs::path root = NewScratchFolder("bench-scale");
  const stdfs::path config = root / "config", staging = root / "staging";
  stdfs::create_directories(config);
  stdfs::create_directories(staging);
  std::vector<stdfs::path> in, out;
  for (int i = 0; i < n; ++i) {
    in.push_back(root / fmt::format("in-{}", i));
    out.push_back(root / fmt::format("out-{}", i));
    stdfs::create_directories(in.back());
    stdfs::create_directories(out.back());
  }

  std::string seed = "{\"projects\":[";
  for (int i = 0; i < n; ++i) {
    seed += fmt::format(
        "{}{{\"id\":\"{}\",\"name\":\"P{}\",\"triggers\":[{{\"id\":\"{}\",\"name\":\"T{}\",\"type\":\"file-system\"}}],"
        "\"exporters\":[{{\"id\":\"{}\",\"name\":\"E{}\",\"type\":\"file-system\"}}]}}",
        i ? "," : "", Uuid(0, i), i, Uuid(1, i), i, Uuid(2, i), i);
  }
  seed += "]}";
  WriteFile(root / "seed.json", seed);

  SimProcess sim({"--seed-file", (root / "seed.json").string()}, root);
  if (!sim.Running()) {
    m.error = "the simulator did not start: " + sim.Stderr();
    return m;
  }
  std::vector<FolderBinding> triggers, exporters;
  for (int i = 0; i < n; ++i) {
    triggers.push_back({Uuid(1, i), Uuid(0, i), in[i]});
    exporters.push_back({Uuid(2, i), Uuid(0, i), out[i]});
  }
  WriteAgentConfig(config, sim.Url(), triggers, exporters);

  const auto launched = Clock::now();
  ProgramProcess agent({.program = program,
                        .args = {"app", "--headless", "--config-dir", config.string()},
                        .outputDir = root,
                        .outputName = "agent-",
                        .stopSignal = SIGTERM});
  const bool started = WaitFor(
      [&] {
        for (const auto& f : in) {
          if (!stdfs::exists(f / ".nolvo.lock")) return false;
        }
        return true;
      },
      std::chrono::seconds(300), std::chrono::milliseconds(500));
  if (!started) {
    m.error = fmt::format("N={}: the agent did not start: {}", n, agent.Stderr());
    return m;
  }
  m.startSeconds = std::chrono::duration<double>(Clock::now() - launched).count();
  // Past start-up work (first passes, first listings), so that only the steady state is measured.
  std::this_thread::sleep_for(std::chrono::seconds(15));

  const pid_t pid = agent.pid();
  const double cpuBefore = RunSeconds(pid), wakeUpsBefore = WakeUps(pid), requestsBefore = RequestCount(sim);
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = RunSeconds(pid) - cpuBefore, wakeUps = WakeUps(pid) - wakeUpsBefore;
  const double requests = RequestCount(sim) - requestsBefore;
  const double span = std::chrono::duration<double>(Clock::now() - from).count();
  m.cpuPercent = 100.0 * cpu / span;
  m.wakeUpsPerSecond = wakeUps / span;
  m.requestsPerSecond = requestsBefore < 0 ? -1 : requests / span;
  m.threads = static_cast<long>(StatusNumber(pid, "Threads:"));
  m.rssMiB = StatusMiB(pid, "VmRSS:");

  // One file into the last folder, moved in whole.
  const stdfs::path last = in.back();
  WriteFile(staging / "scan.pdf", PdfOf("scan.pdf"));
  const auto dropped = Clock::now();
  stdfs::rename(staging / "scan.pdf", last / "scan.pdf");
  const bool completed = WaitFor(
      [&] {
        if (m.toProcessingSeconds < 0 &&
            (stdfs::exists(last / "processing" / "scan.pdf") || stdfs::exists(last / "completed" / "scan.pdf"))) {
          m.toProcessingSeconds = std::chrono::duration<double>(Clock::now() - dropped).count();
        }
        return stdfs::exists(last / "completed" / "scan.pdf");
      },
      std::chrono::seconds(180), kPoll);
  if (completed) {
    m.toCompletedSeconds = std::chrono::duration<double>(Clock::now() - dropped).count();
  } else {
    m.error = fmt::format("N={}: the file did not complete", n);
  }
  if (drops > 0 && m.error.empty()) {
    std::vector<double> times = DropOneAtATime(last, staging, drops);
    if (times.empty()) {
      m.error = fmt::format("N={}: a dropped file was not uploaded", n);
    } else {
      std::sort(times.begin(), times.end());
      m.dropMedianSeconds = times.size() % 2 ? times[times.size() / 2]
                                             : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
      m.dropWorstSeconds = times.back();
    }
  }

  agent.Signal(SIGTERM);
  agent.Wait(std::chrono::seconds(60));
  std::error_code ec;
  if (m.error.empty()) stdfs::remove_all(root, ec);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  int drops = 20;
  std::string program = NOLVO_FSA_BINARY;
  std::vector<int> counts = {1, 10, 100, 1000};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atoi(argv[i] + 10);
    if (std::strncmp(argv[i], "--agent=", 8) == 0) program = argv[i] + 8;
    if (std::strncmp(argv[i], "--drops=", 8) == 0) drops = std::atoi(argv[i] + 8);
    if (std::strncmp(argv[i], "--counts=", 9) == 0) {
      counts.clear();
      std::istringstream list(argv[i] + 9);
      for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoi(item));
    }
  }
  std::vector<Measured> runs;
  for (const int n : counts) {
    runs.push_back(RunOnce(program, n, seconds, drops));
    const Measured& m = runs.back();
    if (!m.error.empty()) fmt::print("error: {}\n", m.error);
    std::fflush(stdout);
  }
  fmt::print("Agent with N triggers and N exporters, idle span {} s after settling\n", seconds);
  fmt::print("  {:>6} {:>8} {:>9} {:>8} {:>10} {:>10} {:>9} {:>14} {:>13} {:>12} {:>11}\n", "N", "threads",
             "RSS MiB", "CPU %", "wake-ups/s", "requests/s", "start s", "to processing", "to completed",
             "drop median", "drop worst");
  for (const Measured& m : runs) {
    fmt::print("  {:>6} {:>8} {:>9.1f} {:>8.3f} {:>10.1f} {:>10.2f} {:>9.1f} {:>14.2f} {:>13.2f} {:>12.2f} {:>11.2f}\n",
               m.bindings, m.threads, m.rssMiB, m.cpuPercent, m.wakeUpsPerSecond, m.requestsPerSecond,
               m.startSeconds, m.toProcessingSeconds, m.toCompletedSeconds, m.dropMedianSeconds,
               m.dropWorstSeconds);
  }
  // One line per figure for scripts/bench.sh: name, value, baseline (the run with the fewest bindings).
  bool ok = true;
  const Measured* base = runs.empty() ? nullptr : &runs.front();
  for (const Measured& m : runs) {
    ok = ok && m.error.empty();
    fmt::print("RESULT scale_threads_{} {} {}\n", m.bindings, m.threads, base->threads);
    fmt::print("RESULT scale_rss_mib_{} {:.1f} {:.1f}\n", m.bindings, m.rssMiB, base->rssMiB);
    fmt::print("RESULT scale_cpu_percent_{} {:.3f} {:.3f}\n", m.bindings, m.cpuPercent, base->cpuPercent);
    fmt::print("RESULT scale_wake_ups_per_s_{} {:.1f} {:.1f}\n", m.bindings, m.wakeUpsPerSecond,
               base->wakeUpsPerSecond);
    fmt::print("RESULT scale_requests_per_s_{} {:.2f} {:.2f}\n", m.bindings, m.requestsPerSecond,
               base->requestsPerSecond);
    fmt::print("RESULT scale_to_processing_s_{} {:.2f} {:.2f}\n", m.bindings, m.toProcessingSeconds,
               base->toProcessingSeconds);
    fmt::print("RESULT scale_to_completed_s_{} {:.2f} {:.2f}\n", m.bindings, m.toCompletedSeconds,
               base->toCompletedSeconds);
    fmt::print("RESULT scale_drop_median_s_{} {:.2f} {:.2f}\n", m.bindings, m.dropMedianSeconds,
               base->dropMedianSeconds);
    fmt::print("RESULT scale_drop_worst_s_{} {:.2f} {:.2f}\n", m.bindings, m.dropWorstSeconds,
               base->dropWorstSeconds);
  }
  return ok ? 0 : 1;
}
