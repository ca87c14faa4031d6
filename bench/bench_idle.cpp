// What the agent costs while it has nothing to do: the real nolvo-fsa program, headless, signed in to the cloud
// simulator, with ten trigger folders and ten exporter folders (default intervals), left alone. Three runs in
// the same program, one after the other:
//
//  1. "records": every trigger has 10 000 finished file records in agent.db (100 000 in all);
//  2. "no records": the same configuration with an empty database, the baseline for the CPU figure;
//  3. "nothing configured": the agent without triggers or exporters, the baseline for the memory figure;
//  4. "intervals alone": not the agent but bare threads in a process of their own, one for each loop the agent
//     runs for this configuration, each waking at that loop's interval and doing nothing else. What waking
//     costs on this machine whatever the work, so the floor under the agent's figure.
//
// Each run waits for the agent to settle, then reads its CPU time from /proc over the measured span (the
// scheduler's exact count; the tick-sampled user and system times are shown beside it) and its memory at the
// end: resident (VmRSS), and the part of it that is the agent's alone (private pages; the rest is
// library code shared with other programs). CPU is given in percent of one core.
//
// Run the release build: build/release/bench/bench_idle [--seconds=N] (default 60)
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_config.h"
#include "logging/logger.h"
#include "persistence/db_time.h"
#include "persistence/sqlite_client.h"
#include "process_stats.h"
#include "support/program_process.h"
#include "support/sim_process.h"

namespace {

using nolvo::bench::CpuSeconds;
using nolvo::bench::FolderBinding;
using nolvo::bench::NewScratchFolder;
using nolvo::bench::PrivateMiB;
using nolvo::bench::RunSeconds;
using nolvo::bench::StatusMiB;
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

constexpr int kFolders = 10;
constexpr int kRecordsPerTrigger = 10000;
constexpr const char* kProject = "8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4";

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fmt::print(stderr, "sqlite: {}\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// The agent's schema (made by its own store code), then 10 000 finished records per trigger whose files were
// filed into "completed" long ago, as after months of use.
void FillDatabase(const stdfs::path& db, const std::vector<stdfs::path>& folders) {
  {
    nolvo::persistence::SqliteClient client(db.string(), nolvo::logging::Logger());
    if (!client.Connect()) std::abort();
  }
  sqlite3* raw = nullptr;
  Check(sqlite3_open(db.c_str(), &raw), raw);
  Check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(raw, "INSERT INTO files_state VALUES (?,?,?,?,?,?,?,?)", -1, &st, nullptr), raw);
  // Finished yesterday: younger than the 30 days after which the cleanup would remove them.
  const std::string yesterday = nolvo::persistence::FormatDbTime(nolvo::Time::Now().Add(-std::chrono::hours(24)));
  int task = 0;
  for (int t = 0; t < kFolders; ++t) {
    for (int i = 0; i < kRecordsPerTrigger; ++i, ++task) {
      const std::string values[] = {(folders[t] / fmt::format("scan-{:05}.pdf", i)).string(),
                                    kProject,
                                    Uuid(1, t),
                                    Uuid(3, task),
                                    yesterday,
                                    "completed",
                                    "",
                                    yesterday};
      for (int c = 0; c < 8; ++c) sqlite3_bind_text(st, c + 1, values[c].c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(st), raw);
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  Check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
  sqlite3_close(raw);
}

struct Measured {
  double cpuPercent = -1, tickCpuPercent = -1, wakeUpsPerSecond = -1, rssMiB = 0, privateMiB = 0, peakMiB = 0;
  std::string error;
};

// The running program's CPU over the next `seconds` and its memory at their end; then ends it.
Measured MeasureAndStop(ProgramProcess& program, int seconds) {
  Measured m;
  const pid_t pid = program.pid();
  const double before = RunSeconds(pid), ticksBefore = CpuSeconds(pid), wakeUpsBefore = WakeUps(pid);
  const auto from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = RunSeconds(pid) - before, tickCpu = CpuSeconds(pid) - ticksBefore;
  const double wakeUps = WakeUps(pid) - wakeUpsBefore;
  const double span = std::chrono::duration<double>(Clock::now() - from).count();
  m.cpuPercent = 100.0 * cpu / span;
  m.tickCpuPercent = 100.0 * tickCpu / span;
  m.wakeUpsPerSecond = wakeUps / span;
  m.rssMiB = StatusMiB(pid, "VmRSS:");
  m.privateMiB = PrivateMiB(pid);
  m.peakMiB = StatusMiB(pid, "VmHWM:");
  program.Signal(SIGTERM);
  program.Wait();
  return m;
}

Measured RunOnce(const std::string& name, bool configured, bool records, int seconds) {
  Measured m;
  const stdfs::path root = NewScratchFolder("bench-idle");
  const stdfs::path config = root / "config";
  stdfs::create_directories(config);
  std::vector<stdfs::path> in, out;
  for (int i = 0; i < kFolders; ++i) {
    in.push_back(root / fmt::format("in-{}", i));
    out.push_back(root / fmt::format("out-{}", i));
    stdfs::create_directories(in.back());
    stdfs::create_directories(out.back());
  }

  // One project with ten file-system triggers and ten file-system exporters.
  std::string seed = fmt::format("{{\"projects\":[{{\"id\":\"{}\",\"name\":\"Bench\",\"triggers\":[", kProject);
  for (int i = 0; i < kFolders; ++i) {
    seed += fmt::format("{}{{\"id\":\"{}\",\"name\":\"T{}\",\"type\":\"file-system\"}}", i ? "," : "", Uuid(1, i), i);
  }
  seed += "],\"exporters\":[";
  for (int i = 0; i < kFolders; ++i) {
    seed += fmt::format("{}{{\"id\":\"{}\",\"name\":\"E{}\",\"type\":\"file-system\"}}", i ? "," : "", Uuid(2, i), i);
  }
  seed += "]}]}";
  WriteFile(root / "seed.json", seed);

  SimProcess sim({"--seed-file", (root / "seed.json").string()}, root);
  if (!sim.Running()) {
    m.error = "the simulator did not start: " + sim.Stderr();
    return m;
  }
  const std::string& url = sim.Url();

  std::vector<FolderBinding> triggers, exporters;
  for (int i = 0; configured && i < kFolders; ++i) {
    triggers.push_back({Uuid(1, i), kProject, in[i]});
    exporters.push_back({Uuid(2, i), kProject, out[i]});
  }
  WriteAgentConfig(config, url, triggers, exporters);
  if (records) FillDatabase(config / "agent.db", in);

  ProgramProcess agent({.program = NOLVO_FSA_BINARY,
                        .args = {"app", "--headless", "--config-dir", config.string()},
                        .outputDir = root,
                        .outputName = "agent-",
                        .stopSignal = SIGTERM});
  const bool started = WaitFor(
      [&] {
        if (!configured) return stdfs::exists(config / "agent.db");
        for (const auto& f : in) {
          if (!stdfs::exists(f / ".nolvo.lock")) return false;
        }
        return true;
      },
      std::chrono::seconds(60), kPoll);
  if (!started) {
    m.error = name + ": the agent did not start: " + agent.Stderr();
    return m;
  }
  // Past start-up work (first passes, first listings), so that only the steady state is measured.
  std::this_thread::sleep_for(std::chrono::seconds(15));
  m = MeasureAndStop(agent, seconds);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return m;
}

// The loops the agent runs for the configuration above, with their default intervals: per trigger its
// discovery pass, its task creator and its status monitor, per exporter its export loop.
struct BareLoop {
  std::chrono::milliseconds interval;
  int count;
};
constexpr BareLoop kAgentLoops[] = {{std::chrono::seconds(5), kFolders},
                                    {std::chrono::seconds(1), kFolders},
                                    {std::chrono::seconds(10), kFolders},
                                    {std::chrono::seconds(10), kFolders}};

// The child of MeasureBareLoops: one thread per loop, each waiting on a condition variable for its interval as
// the agent's loops do, until the process is ended by a signal. The agent's loops start one after the other, so
// their wakes fall at different instants; the threads start at random points of their interval to match (wakes
// at the same instant would share their timer interrupts and cost less).
[[noreturn]] void RunBareLoops() {
  std::mutex mu;
  std::condition_variable never;
  std::vector<std::thread> threads;
  std::mt19937 random{std::random_device{}()};
  for (const BareLoop& loop : kAgentLoops) {
    for (int i = 0; i < loop.count; ++i) {
      const std::chrono::milliseconds offset{std::uniform_int_distribution<long>(0, loop.interval.count())(random)};
      threads.emplace_back([&, offset, interval = loop.interval] {
        std::unique_lock lock(mu);
        never.wait_for(lock, offset);
        while (true) never.wait_for(lock, interval);
      });
    }
  }
  std::puts("ready");
  std::fflush(stdout);
  for (auto& t : threads) t.join();
  std::abort();  // the threads never end
}

Measured MeasureBareLoops(int seconds) {
  Measured m;
  const stdfs::path root = NewScratchFolder("bench-idle");
  ProgramProcess loops({.program = stdfs::read_symlink("/proc/self/exe").string(),
                        .args = {"--bare-loops"},
                        .outputDir = root,
                        .outputName = "loops-",
                        .stopSignal = SIGTERM});
  if (!WaitFor([&] { return loops.Stdout().starts_with("ready"); }, std::chrono::seconds(10), kPoll)) {
    m.error = "the bare loops did not start";
    return m;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  m = MeasureAndStop(loops, seconds);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bare-loops") == 0) RunBareLoops();
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atoi(argv[i] + 10);
  }
  const Measured records = RunOnce("records", true, true, seconds);
  const Measured empty = RunOnce("no records", true, false, seconds);
  const Measured bare = RunOnce("nothing configured", false, false, seconds);
  const Measured floor = MeasureBareLoops(seconds);
  for (const auto* m : {&records, &empty, &bare, &floor}) {
    if (!m->error.empty()) fmt::print("error: {}\n", m->error);
  }
  fmt::print("Idle agent, {} triggers and {} exporters, measured over {} s after settling\n", kFolders, kFolders,
             seconds);
  fmt::print("  {:<48} {:>8} {:>12} {:>10} {:>10} {:>12} {:>10}\n", "", "CPU %", "(by ticks)", "wake-ups/s", "RSS MiB",
             "private MiB", "peak MiB");
  const std::pair<const char*, const Measured*> rows[] = {{"100 000 finished records", &records},
                                                          {"no records (CPU baseline)", &empty},
                                                          {"nothing configured (memory baseline)", &bare},
                                                          {"intervals alone: bare threads (CPU floor)", &floor}};
  for (const auto& [name, m] : rows) {
    fmt::print("  {:<48} {:>8.3f} {:>12.3f} {:>10.1f} {:>10.1f} {:>12.1f} {:>10.1f}\n", name, m->cpuPercent,
               m->tickCpuPercent, m->wakeUpsPerSecond, m->rssMiB, m->privateMiB, m->peakMiB);
  }
  // One line per figure for scripts/bench.sh: name, value, baseline.
  fmt::print("RESULT idle_cpu_percent {:.3f} {:.3f}\n", records.cpuPercent, empty.cpuPercent);
  fmt::print("RESULT idle_rss_mib {:.1f} {:.1f}\n", records.rssMiB, bare.rssMiB);
  fmt::print("RESULT idle_private_mib {:.1f} {:.1f}\n", records.privateMiB, bare.privateMiB);
  fmt::print("RESULT idle_cpu_floor_percent {:.3f} {:.3f}\n", records.cpuPercent, floor.cpuPercent);
  return records.error.empty() && empty.error.empty() && bare.error.empty() && floor.error.empty() ? 0 : 1;
}
