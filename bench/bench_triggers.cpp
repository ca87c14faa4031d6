// What watching folders costs, each figure beside a baseline measured in the same run:
//
//  1. One discovery pass over a folder of 10 000 files that are all recorded already (the real SQLite store
//     behind the ledger), beside a bare readdir of the same folder: as it runs while nothing is written, right
//     after a write through the ledger (which applies it to the pending paths it keeps), and right after a write
//     by another connection to the database and the ledger's look (it reads all the trigger's pending paths
//     again).
//  2. The CPU time per minute of ten trigger agents left alone on ten such folders (default intervals: discovery
//     every 5 s, task creation every second), measured over 10 s with getrusage and scaled, beside a loop that
//     only readdirs the ten folders at the same 5-second pace. The recorded files are pending and every upload
//     fails at once with a connection error, so after the first pass every file is held back and the agents
//     have nothing to do but look (BM_PendingRecordsQuery shows what one read of the 10 000 pending paths of a
//     trigger costs from the ledger, BM_PendingRecordsFromTheStore the same read from the store).
//  3. Upload throughput from dropping 1 000 small files into a watched folder until they are all in
//     "processing", with the real pipeline against the simulator, beside uploading the same files with the curl
//     program (one process per file, started with an argument vector) and with a bare libcurl loop over one
//     reused connection. The pipeline runs a second time with each upload's record write left out (its
//     database commit), which shows what the rest of an upload costs.
//
// Run the release build: build/release/bench/bench_triggers [--benchmark_filter=...] [--macro=none|idle|upload|all]
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/file_ledger.h"
#include "app/task_calls.h"
#include "client/api_client.h"
#include "figures_reporter.h"
#include "net/curl_http_client.h"
#include "net/url.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "persistence/sqlite_client.h"
#include "support/sim_process.h"
#include "triggers/agent.h"
#include "triggers/file_discovery.h"

extern char** environ;

namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nolvo::Context;
using nolvo::Result;
using nolvo::Scheduler;
using nolvo::Status;
namespace domain = nolvo::domain;
namespace persistence = nolvo::persistence;
namespace triggers = nolvo::triggers;

constexpr int kFolderFiles = 10000;
constexpr int kIdleFolders = 10;
constexpr int kUploadFiles = 1000;

// A scratch folder on a RAM disk when there is one, so that setting up 100 000 records does not wait for fsync.
fsys::path ScratchRoot() {
  static const fsys::path root = [] {
    const fsys::path base = fsys::exists("/dev/shm") ? fsys::path("/dev/shm") : fsys::temp_directory_path();
    fsys::path p = base / fmt::format("nolvo-bench-triggers-{}", ::getpid());
    fsys::create_directories(p);
    return p;
  }();
  return root;
}

void WriteSmallFile(const fsys::path& p, const std::string& content) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, content.data(), content.size());
  ::close(fd);
}

std::vector<std::string> FillFolder(const fsys::path& folder, int count, const std::string& prefix) {
  fsys::create_directories(folder);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    const fsys::path p = folder / fmt::format("{}-{:05}.txt", prefix, i);
    WriteSmallFile(p, fmt::format("file {} of the benchmark\n", i));
    paths.push_back(p.string());
  }
  return paths;
}

domain::Trigger MakeTrigger(const fsys::path& folder) {
  domain::Trigger t;
  t.ID = {domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};
  t.Name = "Bench";
  t.ProjectName = "Bench";
  t.Enabled = true;
  t.Folder = folder.string();
  return t;
}

std::size_t BareReaddir(const std::string& folder) {
  std::size_t n = 0;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n;
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The database and stores of one benchmark.
struct Stores {
  explicit Stores(const fsys::path& dir) {
    db = std::make_unique<persistence::SqliteClient>((dir / "agent.db").string(), nolvo::logging::Logger());
    if (!db->Connect()) std::abort();
    files = std::make_unique<persistence::FileTaskStateStore>(*db, nolvo::logging::Logger());
    events = std::make_unique<persistence::EventsStore>(*db, nolvo::logging::Logger());
  }
  std::unique_ptr<persistence::SqliteClient> db;
  std::unique_ptr<persistence::FileTaskStateStore> files;
  std::unique_ptr<persistence::EventsStore> events;
};

// ---- 1. One discovery pass ------------------------------------------------------------------------------------

struct RecordedFolder {
  RecordedFolder()
      : dir(ScratchRoot() / "pass"),
        stores(dir),
        ledger(*stores.files, *stores.events),
        trigger(MakeTrigger(dir / "watched")) {
    for (const auto& p : FillFolder(dir / "watched", kFolderFiles, "scan")) (void)stores.files->AddPending(p, trigger.ID);
  }
  fsys::path dir;
  Stores stores;
  nolvo::app::FileLedger ledger;
  domain::Trigger trigger;
};

RecordedFolder& PassFolder() {
  static RecordedFolder folder;
  return folder;
}

void BM_BareReaddir(benchmark::State& state) {
  const std::string folder = PassFolder().trigger.Folder;
  for (auto _ : state) benchmark::DoNotOptimize(BareReaddir(folder));
  state.counters["files"] = static_cast<double>(BareReaddir(folder));
}

// The discovery of the recorded folder, as an agent runs it, with a silent logger.
triggers::FileDiscovery WatcherFor(RecordedFolder& f) {
  return triggers::FileDiscovery(nolvo::logging::Logger(), std::make_shared<triggers::SharedTrigger>(f.trigger),
                                    f.trigger.Folder, f.ledger, std::make_shared<triggers::UnmovableFiles>());
}

void BM_DiscoveryPass(benchmark::State& state) {
  RecordedFolder& f = PassFolder();
  triggers::FileDiscovery watcher = WatcherFor(f);
  for (auto _ : state) {
    if (!watcher.RecordNewFilesOnce(Context::Background())) state.SkipWithError("pass failed");
  }
}

// The same pass when a record was written through the ledger since the last one: the ledger applied the write to
// the pending paths it keeps.
void BM_DiscoveryPassAfterAWrite(benchmark::State& state) {
  RecordedFolder& f = PassFolder();
  triggers::FileDiscovery watcher = WatcherFor(f);
  for (auto _ : state) {
    state.PauseTiming();
    (void)f.ledger.Forget(f.trigger.Folder + "/no-such-file.txt");
    state.ResumeTiming();
    if (!watcher.RecordNewFilesOnce(Context::Background())) state.SkipWithError("pass failed");
  }
}

// The same pass when another connection wrote to the database since the last one, and the ledger's look saw it:
// what it wrote cannot be named, so all pending paths are read again.
void BM_DiscoveryPassAfterAnotherConnectionWrote(benchmark::State& state) {
  RecordedFolder& f = PassFolder();
  triggers::FileDiscovery watcher = WatcherFor(f);
  sqlite3* other = nullptr;
  if (sqlite3_open(f.stores.db->DatabaseFilePath().c_str(), &other) != SQLITE_OK ||
      sqlite3_exec(other,
                   "INSERT OR REPLACE INTO files_state VALUES ('/elsewhere/x.txt', 'p', 't', '', '', 'completed', '', "
                   "'')",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("no second connection");
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string write =
        fmt::format("UPDATE files_state SET task_client_action = '{}' WHERE file = '/elsewhere/x.txt'", ++n);
    (void)sqlite3_exec(other, write.c_str(), nullptr, nullptr, nullptr);
    f.ledger.LookForOtherWrites();
    state.ResumeTiming();
    if (!watcher.RecordNewFilesOnce(Context::Background())) state.SkipWithError("pass failed");
  }
  (void)sqlite3_exec(other, "DELETE FROM files_state WHERE file = '/elsewhere/x.txt'", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

// What a task creator's pass reads: the trigger's pending paths (here the folder's 10 000), from the ledger.
void BM_PendingRecordsQuery(benchmark::State& state) {
  RecordedFolder& f = PassFolder();
  for (auto _ : state) {
    std::vector<std::string> paths;
    auto read = f.ledger.ForEachPending(f.trigger.ID, [&](std::string_view path) { paths.emplace_back(path); });
    if (!read || paths.size() != kFolderFiles) state.SkipWithError("query failed");
  }
}

// The same paths read from the store, as the ledger reads them at its first need and after another program wrote.
void BM_PendingRecordsFromTheStore(benchmark::State& state) {
  RecordedFolder& f = PassFolder();
  for (auto _ : state) {
    std::vector<std::string> paths;
    auto read =
        f.stores.files->ForEachPendingFile(f.trigger.ID, [&](std::string_view path) { paths.emplace_back(path); });
    if (!read || paths.size() != kFolderFiles) state.SkipWithError("query failed");
  }
}

BENCHMARK(BM_BareReaddir)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoveryPass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoveryPassAfterAWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoveryPassAfterAnotherConnectionWrote)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PendingRecordsQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PendingRecordsFromTheStore)->Unit(benchmark::kMillisecond);

// A measure against its baseline by CPU time: the work is single-threaded, and the machine's other load does not
// count against it.
void PrintRatio(const nolvo::bench::FiguresReporter& reporter, const std::string& what, const std::string& baseline) {
  const auto a = reporter.Find(what), b = reporter.Find(baseline);
  if (!a || !b || b->cpuNs <= 0) return;
  fmt::print("{} / {} = {:.1f}x (CPU time)\n", what, baseline, a->cpuNs / b->cpuNs);
}
void PrintResultMs(const nolvo::bench::FiguresReporter& reporter, const std::string& key, const std::string& what,
                   const std::string& baseline) {
  const auto a = reporter.Find(what), b = reporter.Find(baseline);
  if (!a || !b) return;
  fmt::print("RESULT {} {:.3f} {:.3f}\n", key, a->CpuMs(), b->CpuMs());
}

// ---- 2. Idle CPU ---------------------------------------------------------------------------------------------

// The real stores, and every upload fails at once as if the service were unreachable.
class UnreachableService final : public triggers::TaskUploader {
 public:
  Result<domain::Task> CreateTask(const Context&, std::shared_ptr<nolvo::ioutils::ByteStream> content,
                                  const domain::UploadFileInfo&, std::string_view) override {
    nolvo::IgnoreError(content->Close(), "nothing was read from it");
    ++calls;
    return nolvo::Fail("Post \"http://127.0.0.1:1/tasks\": couldn't connect to server");
  }
  std::atomic<int> calls{0};
};

void IdleCpu() {
  const fsys::path dir = ScratchRoot() / "idle";
  Stores stores(dir);
  std::vector<domain::Trigger> watched;
  for (int i = 0; i < kIdleFolders; ++i) {
    watched.push_back(MakeTrigger(dir / fmt::format("folder-{}", i)));
    for (const auto& p : FillFolder(watched.back().Folder, kFolderFiles, "scan")) {
      (void)stores.files->AddPending(p, watched.back().ID);
    }
  }

  // Baseline: nothing but a readdir of the ten folders every 5 seconds.
  const auto measure = [](const std::function<void()>& during) {
    const double before = CpuSeconds();
    during();
    return (CpuSeconds() - before) * 6.0;  // 10 s -> per minute
  };
  const double baseline = measure([&] {
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end) {
      for (const auto& t : watched) benchmark::DoNotOptimize(BareReaddir(t.Folder));
      std::this_thread::sleep_until(std::min(end, Clock::now() + 5s));
    }
  });

  auto service = std::make_shared<UnreachableService>();
  Scheduler scheduler{nolvo::logging::Logger()};
  nolvo::app::FileLedger ledger(*stores.files, *stores.events);
  ledger.StartLooking(scheduler, Context::Background());  // as the application runs it
  triggers::AgentPool pool({ledger, ledger, *service}, scheduler, nolvo::logging::Logger());
  for (const auto& t : watched) {
    auto agent = pool.GetOrCreateAgent(std::make_shared<triggers::SharedTrigger>(t), nullptr);
    if (!agent || !(*agent)->StartWatching(Context::Background())) std::abort();
  }
  // Warm-up: every file has been tried once and is held back now.
  const auto warmUpEnd = Clock::now() + 120s;
  while (service->calls.load() < kIdleFolders * kFolderFiles && Clock::now() < warmUpEnd) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(6s);  // one more discovery pass of every agent before the measurement
  const int callsBefore = service->calls.load();
  const double agents = measure([] { std::this_thread::sleep_for(10s); });
  pool.StopAll();

  fmt::print("\nIdle CPU of {} agents over {} folders of {} recorded files (10 s measured, scaled to a minute)\n",
             kIdleFolders, kIdleFolders, kFolderFiles);
  fmt::print("  agents:                 {:8.3f} CPU s/min ({:.1f}% of one core); uploads tried meanwhile: {}\n", agents,
             agents / 60 * 100, service->calls.load() - callsBefore);
  fmt::print("  baseline readdir loop:  {:8.3f} CPU s/min\n", baseline);
  if (baseline > 0) fmt::print("  ratio agents / baseline = {:.0f}x\n", agents / baseline);
  fmt::print("RESULT heldback_cpu_percent {:.3f} {:.3f}\n", agents / 60 * 100, baseline / 60 * 100);
}

// ---- 3. Upload throughput ------------------------------------------------------------------------------------

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A bearer token from the simulator, for the two baselines.
std::string FetchToken(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  const std::string form = "client_id=demo-client&client_secret=demo-secret&grant_type=client_credentials";
  curl_easy_setopt(curl, CURLOPT_URL, (url + "/oauth/token").c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  auto json = nlohmann::json::parse(body, nullptr, false);
  return json.is_object() ? json.value("access_token", "") : "";
}

std::string TagsFor(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  const std::string name = nolvo::net::QueryEscape(fsys::path(path).filename().string());
  return fmt::format("X-Nolvo-Tags: task_name={}&file_name={}&file_path={}&file_created_time={}&file_modified_time={}",
                     name, name, nolvo::net::QueryEscape(path), st.st_ctim.tv_sec, st.st_mtim.tv_sec);
}

double UploadWithCurlProgram(const std::string& createUrl, const std::string& token,
                             const std::vector<std::string>& files) {
  const auto start = Clock::now();
  for (const auto& file : files) {
    std::vector<std::string> args{"curl",          "-s", "-f", "-o", "/dev/null", "-X", "POST",
                                  "--data-binary", "@" + file,   "-H", "Authorization: Bearer " + token,
                                  "-H",            TagsFor(file), createUrl};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double UploadWithLibcurl(const std::string& createUrl, const std::string& token, const std::vector<std::string>& files) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const std::string auth = "Authorization: Bearer " + token;
  const auto start = Clock::now();
  bool ok = true;
  for (const auto& file : files) {
    std::string content;
    {
      std::ifstream in(file, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, TagsFor(file).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, createUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, content.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(content.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    body.clear();
    long code = 0;
    ok = ok && curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    ok = ok && code == 201;
    curl_slist_free_all(headers);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(curl);
  return ok ? seconds : -1;
}

// The times at which the first and the `expected`-th file arrived in `folder`, or nothing when they did not all
// arrive within `limit`. It sleeps in the kernel until a file arrives: a loop reading the folder every few
// milliseconds would take a good part of a core from the agent it measures on a small machine.
struct Arrivals {
  Clock::time_point first{}, last{};
};
std::optional<Arrivals> WaitForArrivals(const fsys::path& folder, std::size_t expected, std::chrono::seconds limit,
                                        const std::function<void()>& start) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  start();
  Arrivals times;
  std::size_t arrived = 0;
  const auto giveUp = Clock::now() + limit;
  alignas(inotify_event) char buffer[64 * 1024];
  while (arrived < expected && Clock::now() < giveUp) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    const auto now = Clock::now();
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) arrived = expected;  // cannot happen at a thousand files; do not hang
      if (!(event->mask & (IN_MOVED_TO | IN_CREATE))) continue;
      if (arrived++ == 0) times.first = now;
      if (arrived == expected) times.last = now;
    }
  }
  ::close(fd);
  if (arrived < expected) return std::nullopt;
  return times;
}

// The agent's own ledger with the one write of an upload's record left out: what the uploads would reach if the
// record cost nothing, to show how much of their time the database's commit takes.
class WithoutRecordWrite : public nolvo::app::FileLedger {
 public:
  using nolvo::app::FileLedger::FileLedger;
  triggers::StartRecorded RecordStart(const std::string&, const domain::EntityId&, std::string_view,
                                      const domain::Event&) override {
    return {};
  }
};

struct AgentUpload {
  double total = 0, uploading = 0;  // drop to last filed, first filed to last filed
};

// One trigger agent, in this process, with its default intervals, filing kUploadFiles dropped files into
// "processing"; nothing when they did not all arrive.
template <typename Ledger>
std::optional<AgentUpload> RunAgentUpload(const fsys::path& dir, const domain::TriggerId& id,
                                          std::shared_ptr<nolvo::client::TasksClient> tasks) {
  Stores stores(dir);
  domain::Trigger trigger = MakeTrigger(dir / "watched");
  trigger.ID = id;
  fsys::create_directories(trigger.Folder);

  Scheduler scheduler{nolvo::logging::Logger()};
  Ledger ledger(*stores.files, *stores.events);
  ledger.StartLooking(scheduler, Context::Background());  // as the application runs it
  nolvo::app::TaskCalls calls(std::move(tasks));
  triggers::AgentPool pool({ledger, ledger, calls}, scheduler, nolvo::logging::Logger());
  auto agent = pool.GetOrCreateAgent(std::make_shared<triggers::SharedTrigger>(trigger), nullptr);
  if (!agent || !(*agent)->StartWatching(Context::Background())) std::abort();
  while ((*agent)->CurrentStatus() != domain::StatusType::Running) std::this_thread::sleep_for(1ms);

  // Drop the files (written elsewhere, then moved in, as a scanner's software does).
  const auto staged = FillFolder(dir / "staging", kUploadFiles, "drop");
  const fsys::path processing = fsys::path(trigger.Folder) / "processing";
  fsys::create_directories(processing);
  Clock::time_point dropped{};
  const auto arrivals = WaitForArrivals(processing, kUploadFiles, 300s, [&] {
    dropped = Clock::now();
    for (const auto& p : staged) fsys::rename(p, fsys::path(trigger.Folder) / fsys::path(p).filename());
  });
  pool.StopAll();
  if (!arrivals) return std::nullopt;
  return AgentUpload{std::chrono::duration<double>(arrivals->last - dropped).count(),
                     std::chrono::duration<double>(arrivals->last - arrivals->first).count()};
}

void UploadThroughput() {
  // Tasks stay in progress for ten minutes: only the uploads are measured.
  nolvo::testing::SimProcess sim({"--step-ms", "600000"});
  if (sim.Url().empty()) {
    fmt::print("\nUpload throughput: the simulator did not start\n");
    return;
  }
  const fsys::path dir = ScratchRoot() / "upload";
  auto projects = nolvo::client::NewApiClient(std::make_shared<nolvo::net::CurlHttpClient>(), sim.Url(), "demo-client",
                                              "demo-secret", 0, nullptr, NOLVO_VERSION);
  auto listed = projects.Projects->List(Context::Background());
  if (!listed || listed->empty() || !(*listed)[0].Triggers || (*listed)[0].Triggers->empty()) {
    fmt::print("\nUpload throughput: could not list the simulator's projects\n");
    return;
  }
  const domain::TriggerId triggerId = (*listed)[0].Triggers->front().ID;

  const auto agent = RunAgentUpload<nolvo::app::FileLedger>(dir / "agent", triggerId, projects.Tasks);
  if (!agent) {
    fmt::print("\nUpload throughput: the agent did not file all {} files\n", kUploadFiles);
    return;
  }
  const auto unrecorded = RunAgentUpload<WithoutRecordWrite>(dir / "unrecorded", triggerId, projects.Tasks);

  // The baselines upload the same kind of files to the same endpoint.
  const std::string createUrl = sim.Url() + "/tasks?project_id=" + triggerId.ProjectId.String();
  const std::string token = FetchToken(sim.Url());
  const auto curlFiles = FillFolder(dir / "curl-program", kUploadFiles, "drop");
  const auto libcurlFiles = FillFolder(dir / "libcurl", kUploadFiles, "drop");
  const double program = UploadWithCurlProgram(createUrl, token, curlFiles);
  const double bare = UploadWithLibcurl(createUrl, token, libcurlFiles);

  const double uploading = agent->uploading;
  fmt::print("\nUpload of {} small files, drop to \"processing\" (default intervals: discovery 5 s, creation 1 s)\n",
             kUploadFiles);
  fmt::print("  agent, drop to last filed:        {:7.2f} s  {:7.1f} files/s (includes waiting for the next discovery pass)\n",
             agent->total, kUploadFiles / agent->total);
  fmt::print("  agent, first filed to last filed: {:7.2f} s  {:7.1f} files/s\n", uploading, kUploadFiles / uploading);
  if (unrecorded) {
    fmt::print("  the same without the record write:{:7.2f} s  {:7.1f} files/s (its commit left out)\n",
               unrecorded->uploading, kUploadFiles / unrecorded->uploading);
  }
  if (program > 0) fmt::print("  curl program, one per file:       {:7.2f} s  {:7.1f} files/s\n", program, kUploadFiles / program);
  if (bare > 0) fmt::print("  bare libcurl loop:                {:7.2f} s  {:7.1f} files/s\n", bare, kUploadFiles / bare);
  if (program > 0) fmt::print("  ratio agent upload phase / curl program = {:.2f}\n", program / uploading);
  if (bare > 0) fmt::print("  ratio agent upload phase / bare libcurl  = {:.2f}\n", bare / uploading);
  if (bare > 0) fmt::print("RESULT upload_files_per_s {:.1f} {:.1f}\n", kUploadFiles / uploading, kUploadFiles / bare);
  if (bare > 0 && unrecorded) {
    fmt::print("RESULT upload_unrecorded_files_per_s {:.1f} {:.1f}\n", kUploadFiles / unrecorded->uploading,
               kUploadFiles / bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --macro=none|idle|upload|all (default all): which of the two long measurements run after the benchmarks.
  std::string macro = "all";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--macro=", 8) == 0) macro = argv[i] + 8;
    else args.push_back(argv[i]);
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  nolvo::bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatio(reporter, "BM_DiscoveryPass", "BM_BareReaddir");
  PrintRatio(reporter, "BM_DiscoveryPassAfterAWrite", "BM_BareReaddir");
  PrintRatio(reporter, "BM_DiscoveryPassAfterAnotherConnectionWrote", "BM_BareReaddir");
  PrintRatio(reporter, "BM_PendingRecordsQuery", "BM_BareReaddir");
  PrintResultMs(reporter, "discovery_pass_ms", "BM_DiscoveryPass", "BM_BareReaddir");
  if (macro == "all" || macro == "idle") IdleCpu();
  if (macro == "all" || macro == "upload") UploadThroughput();
  std::error_code ec;
  fsys::remove_all(ScratchRoot(), ec);
  return 0;
}
