// What the account's history costs the agent: the real nolvo-fsa program, headless, with one trigger folder and
// three files in progress (their tasks stay "queued"), against the cloud simulator whose task list also holds N
// finished tasks of the account (N = 0, 10 000, 100 000 and 1 000 000 by default). The status monitor lists the
// tasks every 10 s while a file is in progress, and the service answers with every task.
//
// For each N: the agent's peak resident memory (VmHWM, over its whole run) and its resident memory at the end,
// and its CPU per monitor cycle: the scheduler's exact CPU count over a span of whole intervals, divided by the
// listings the simulator received in it (the rest of the agent's work while idle is in the N = 0 row). Beside
// them the baseline: this program reading the same answer from a socket and dropping it (its own thread's CPU,
// the best of three), once as the agent asks for it (gzip; the same bytes on the wire) and once uncompressed,
// and through libcurl as the agent asks for it, decoded and dropped (the transfer without the reading).
//
// With --stream-minutes=M instead: a stream of files for M minutes, one every 2 s, each uploaded, exported by the
// demo exporter and filed, against a simulator that keeps its history (100 000 finished tasks to begin with, and
// every task of the stream): the agent's resident memory every 10 s and its slope after the first quarter (the
// warm-up), in MiB an hour.
//
// Run the release build: build/release/bench/bench_task_list [--counts=0,10000,100000,1000000] [--cycles=3]
//   [--agent=PATH] (another build of nolvo-fsa, to compare before and after) [--stream-minutes=M]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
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
using nolvo::bench::WriteAgentConfig;
using nolvo::testing::ProgramOptions;
using nolvo::testing::ProgramProcess;
using nolvo::testing::SimProcess;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{100};
constexpr std::chrono::seconds kMonitorInterval{10};
constexpr int kInProgress = 3;

// The agent, headless on `config`, once it holds the lock of its trigger folder `in`; the reason in `error` when
// it does not get there.
std::unique_ptr<ProgramProcess> StartAgent(const std::string& agentPath, const stdfs::path& config,
                                           const stdfs::path& root, const stdfs::path& in, std::string& error) {
  auto agent = std::make_unique<ProgramProcess>(ProgramOptions{.program = agentPath,
                                                               .args = {"app", "--headless", "--config-dir",
                                                                        config.string()},
                                                               .outputDir = root,
                                                               .outputName = "agent-",
                                                               .stopSignal = SIGTERM});
  if (!WaitFor([&] { return stdfs::exists(in / ".nolvo.lock"); }, std::chrono::seconds(60), kPoll)) {
    error = "the agent did not start: " + agent->Stderr();
  }
  return agent;
}


// The simulator's demo project and its "Default" file-system trigger.
constexpr const char* kProject = "8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4";
constexpr const char* kTrigger = "c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01";
constexpr const char* kExporter = "d3d94468-02a4-4e5b-9c7f-6a8b0c1d2e31";

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Sends `request` to 127.0.0.1:`port` and reads the answer to its end (the request asks the server to close).
// With `keep` the answer is returned; otherwise it is dropped as it comes and only its length is counted.
struct Read {
  std::size_t bytes = 0;
  double cpuSeconds = 0;
  std::string kept;
};
Read Exchange(int port, const std::string& request, bool keep) {
  Read r;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) ::close(fd);
    return r;
  }
  const double before = ThreadCpuSeconds();
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  static thread_local std::vector<char> buffer(64 * 1024);
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    r.bytes += static_cast<std::size_t>(n);
    if (keep) r.kept.append(buffer.data(), static_cast<std::size_t>(n));
  }
  r.cpuSeconds = ThreadCpuSeconds() - before;
  ::close(fd);
  return r;
}

std::string Token(int port) {
  const std::string form = "grant_type=client_credentials&client_id=demo-client&client_secret=demo-secret";
  const Read answer = Exchange(port,
                               fmt::format("POST /oauth/token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                           "application/x-www-form-urlencoded\r\nContent-Length: {}\r\n"
                                           "Connection: close\r\n\r\n{}",
                                           form.size(), form),
                               true);
  const auto body = answer.kept.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  const auto parsed = nlohmann::json::parse(answer.kept.substr(body + 4), nullptr, false);
  return parsed.is_object() && parsed.contains("access_token") ? parsed["access_token"].get<std::string>() : "";
}

// Reading the task list and dropping it: the best of three, as the agent asks for it or uncompressed.
Read Baseline(int port, const std::string& token, bool gzip) {
  const std::string request = fmt::format(
      "GET /tasks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n{}"
      "Connection: close\r\n\r\n",
      token, gzip ? "Accept-Encoding: gzip\r\n" : "");
  Read best;
  for (int i = 0; i < 3; ++i) {
    const Read r = Exchange(port, request, false);
    if (i == 0 || r.cpuSeconds < best.cpuSeconds) best = r;
  }
  return best;
}

// The same through libcurl as the agent asks (gzip, decoded by libcurl), its bytes dropped: what the transfer
// costs before any reading of the tasks. The best of three.
Read CurlBaseline(int port, const std::string& token) {
  Read best;
  for (int i = 0; i < 3; ++i) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    Read r;
    curl_easy_setopt(easy, CURLOPT_URL, fmt::format("http://127.0.0.1:{}/tasks", port).c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void* user) {
      static_cast<Read*>(user)->bytes += size * count;
      return size * count;
    });
    const double before = ThreadCpuSeconds();
    curl_easy_perform(easy);
    r.cpuSeconds = ThreadCpuSeconds() - before;
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (i == 0 || r.cpuSeconds < best.cpuSeconds) best = r;
  }
  return best;
}

struct Row {
  std::size_t finished = 0;
  double peakMiB = 0, rssMiB = 0;
  double cycleCpuMs = -1;
  int cycles = 0;
  Read gzip, plain, curl;
  std::string error;
};

double ListingsSoFar(SimProcess& sim) {
  const auto stats = sim.Stats();
  if (!stats.is_object() || !stats["requests"].contains("tasks.list")) return 0;
  return stats["requests"]["tasks.list"].get<double>();
}

Row RunOnce(const std::string& agentPath, std::size_t finished, int cycles) {
  Row row;
  row.finished = finished;
  const stdfs::path root = NewScratchFolder("bench-task-list");
  const stdfs::path config = root / "config", in = root / "in", staging = root / "staging";
  stdfs::create_directories(config);
  stdfs::create_directories(in);
  stdfs::create_directories(staging);

  // The uploads stay "queued" for a day: in progress for the whole run.
  SimProcess sim({"--step-ms", "86400000"}, root);
  if (!sim.Running()) {
    row.error = "the simulator did not start: " + sim.Stderr();
    return row;
  }
  if (sim.Call("PUT", "/_sim/history", {{"finished", finished}, {"project_id", kProject}}).is_null()) {
    row.error = "the simulator took no history";
    return row;
  }
  WriteAgentConfig(config, sim.Url(), {FolderBinding{kTrigger, kProject, in}}, {});
  auto agentRun = StartAgent(agentPath, config, root, in, row.error);
  if (!row.error.empty()) return row;
  ProgramProcess& agent = *agentRun;
  for (int i = 0; i < kInProgress; ++i) {
    const std::string name = fmt::format("scan-{}.pdf", i);
    WriteFile(staging / name, "%PDF-1.4\n% bench\n%%EOF\n");
    stdfs::rename(staging / name, in / name);
  }
  const bool inProgress = WaitFor(
      [&] {
        const auto tasks = sim.Tasks();
        return tasks.is_array() && tasks.size() == kInProgress;
      },
      std::chrono::seconds(60), kPoll);
  // Two listings with the files in progress: the first cycles' work (and any start-up) is behind.
  const double uploadedAt = ListingsSoFar(sim);
  if (!inProgress || !WaitFor([&] { return ListingsSoFar(sim) >= uploadedAt + 2; }, std::chrono::seconds(60),
                              std::chrono::milliseconds(250))) {
    row.error = "the files did not come into progress: " + agent.Stderr();
    return row;
  }
  // From the middle of an interval, whole intervals: each holds one cycle.
  std::this_thread::sleep_for(kMonitorInterval / 2);
  const pid_t pid = agent.pid();
  const double listedBefore = ListingsSoFar(sim), cpuBefore = RunSeconds(pid);
  std::this_thread::sleep_for(kMonitorInterval * cycles);
  const double cpu = RunSeconds(pid) - cpuBefore;
  row.cycles = static_cast<int>(ListingsSoFar(sim) - listedBefore);
  row.cycleCpuMs = row.cycles > 0 ? 1000.0 * cpu / row.cycles : -1;
  row.peakMiB = StatusMiB(pid, "VmHWM:");
  row.rssMiB = StatusMiB(pid, "VmRSS:");
  agent.Signal(SIGTERM);
  agent.Wait();

  const std::string token = Token(sim.Port());
  row.gzip = Baseline(sim.Port(), token, true);
  row.plain = Baseline(sim.Port(), token, false);
  row.curl = CurlBaseline(sim.Port(), token);
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return row;
}

struct Stream {
  std::vector<std::pair<double, double>> rss;  // (seconds since the first file, MiB)
  double slopeMiBPerHour = 0;
  int filed = 0;
  double peakMiB = 0;
  std::string error;
};

// Least squares over the samples after the first quarter of the span.
double SlopePerHour(const std::vector<std::pair<double, double>>& samples) {
  if (samples.empty()) return 0;
  const double from = samples.back().first / 4;
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : samples) {
    if (x < from) continue;
    n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return n < 2 || d == 0 ? 0 : 3600.0 * (n * sxy - sx * sy) / d;
}

Stream RunStream(const std::string& agentPath, int minutes) {
  Stream s;
  const stdfs::path root = NewScratchFolder("bench-task-stream");
  const stdfs::path config = root / "config", in = root / "in", out = root / "out", staging = root / "staging";
  for (const auto& d : {config, in, out, staging}) stdfs::create_directories(d);
  SimProcess sim({"--step-ms", "1000"}, root);
  if (!sim.Running() ||
      sim.Call("PUT", "/_sim/history", {{"finished", 100000}, {"project_id", kProject}}).is_null()) {
    s.error = "the simulator did not start";
    return s;
  }
  WriteAgentConfig(config, sim.Url(), {FolderBinding{kTrigger, kProject, in}},
                   {FolderBinding{kExporter, kProject, out}});
  auto agentRun = StartAgent(agentPath, config, root, in, s.error);
  if (!s.error.empty()) return s;
  ProgramProcess& agent = *agentRun;
  const auto start = Clock::now(), end = start + std::chrono::minutes(minutes);
  auto nextFile = start, nextSample = start;
  for (int i = 0; Clock::now() < end;) {
    const auto now = Clock::now();
    if (now >= nextFile) {
      const std::string name = fmt::format("scan-{:05}.pdf", i++);
      WriteFile(staging / name, "%PDF-1.4\n% stream\n%%EOF\n");
      stdfs::rename(staging / name, in / name);
      nextFile += std::chrono::seconds(2);
    }
    if (now >= nextSample) {
      s.rss.emplace_back(std::chrono::duration<double>(now - start).count(), StatusMiB(agent.pid(), "VmRSS:"));
      nextSample += std::chrono::seconds(10);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(in / "completed", ec)) {
    if (entry.is_regular_file()) ++s.filed;
  }
  s.peakMiB = StatusMiB(agent.pid(), "VmHWM:");
  s.slopeMiBPerHour = SlopePerHour(s.rss);
  agent.Signal(SIGTERM);
  agent.Wait();
  stdfs::remove_all(root, ec);
  return s;
}

std::vector<std::size_t> ParseCounts(const char* text) {
  std::vector<std::size_t> counts;
  for (const char* p = text; *p != '\0';) {
    counts.push_back(std::strtoull(p, const_cast<char**>(&p), 10));
    if (*p == ',') ++p;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts = {0, 10000, 100000, 1000000};
  int cycles = 3;
  std::string agentPath = NOLVO_FSA_BINARY;
  int streamMinutes = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--stream-minutes=", 17) == 0) streamMinutes = std::atoi(argv[i] + 17);
    if (std::strncmp(argv[i], "--counts=", 9) == 0) counts = ParseCounts(argv[i] + 9);
    if (std::strncmp(argv[i], "--cycles=", 9) == 0) cycles = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--agent=", 8) == 0) agentPath = argv[i] + 8;
  }
  if (streamMinutes > 0) {
    const Stream s = RunStream(agentPath, streamMinutes);
    if (!s.error.empty()) fmt::print("error: {}\n", s.error);
    fmt::print("A file every 2 s for {} min against a service that keeps its history, agent {}\n", streamMinutes,
               agentPath);
    for (const auto& [t, mib] : s.rss) fmt::print("  {:>7.0f} s {:>8.1f} MiB\n", t, mib);
    fmt::print("  filed into completed: {}, peak {:.1f} MiB, slope after warm-up {:.2f} MiB/h\n", s.filed,
               s.peakMiB, s.slopeMiBPerHour);
    fmt::print("RESULT task_stream_rss_slope_mib_per_h {:.2f} 0\n", s.slopeMiBPerHour);
    return s.error.empty() ? 0 : 1;
  }
  std::vector<Row> rows;
  for (std::size_t n : counts) {
    rows.push_back(RunOnce(agentPath, n, cycles));
    if (!rows.back().error.empty()) fmt::print("error (N = {}): {}\n", n, rows.back().error);
  }
  fmt::print("Task list of N finished tasks + {} in progress, agent {}\n", kInProgress, agentPath);
  fmt::print("  {:>9} {:>9} {:>9} {:>7} {:>12} | {:>10} {:>9} {:>6} | {:>10} {:>9} {:>6} | {:>9} {:>6}\n", "N",
             "peak MiB", "RSS MiB", "cycles", "CPU/cycle ms", "gzip bytes", "socket ms", "ratio", "plain bytes",
             "socket ms", "ratio", "curl ms", "ratio");
  for (const Row& r : rows) {
    const double gzipMs = 1000.0 * r.gzip.cpuSeconds, plainMs = 1000.0 * r.plain.cpuSeconds;
    const double curlMs = 1000.0 * r.curl.cpuSeconds;
    auto ratio = [&](double base) { return base > 0 ? r.cycleCpuMs / base : 0; };
    fmt::print(
        "  {:>9} {:>9.1f} {:>9.1f} {:>7} {:>12.2f} | {:>10} {:>9.2f} {:>6.1f} | {:>10} {:>9.2f} {:>6.1f} | {:>9.2f} "
        "{:>6.1f}\n",
        r.finished, r.peakMiB, r.rssMiB, r.cycles, r.cycleCpuMs, r.gzip.bytes, gzipMs, ratio(gzipMs), r.plain.bytes,
        plainMs, ratio(plainMs), curlMs, ratio(curlMs));
  }
  // One line per figure for scripts/bench.sh: name, value, baseline.
  const Row* none = nullptr;
  for (const Row& r : rows) {
    if (r.finished == 0) none = &r;
  }
  for (const Row& r : rows) {
    if (r.finished == 0 || !r.error.empty()) continue;
    fmt::print("RESULT task_list_peak_mib_{} {:.1f} {:.1f}\n", r.finished, r.peakMiB, none ? none->peakMiB : 0);
    fmt::print("RESULT task_list_cycle_cpu_ms_{} {:.2f} {:.2f}\n", r.finished, r.cycleCpuMs,
               1000.0 * r.gzip.cpuSeconds);
    fmt::print("RESULT task_list_cycle_cpu_plain_ms_{} {:.2f} {:.2f}\n", r.finished, r.cycleCpuMs,
               1000.0 * r.plain.cpuSeconds);
    fmt::print("RESULT task_list_cycle_cpu_curl_ms_{} {:.2f} {:.2f}\n", r.finished, r.cycleCpuMs,
               1000.0 * r.curl.cpuSeconds);
  }
  return std::ranges::all_of(rows, [](const Row& r) { return r.error.empty(); }) ? 0 : 1;
}
