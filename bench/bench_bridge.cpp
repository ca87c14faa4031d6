// The two heavy calls of the user interface through the bridge dispatcher, as the status and log screens make
// them: GetFileTaskStates over 10 000 records (every ten seconds on the status screen) and GetEvents over
// 100 000 events. The agent is a real HeadlessApp signed in to the cloud simulator (in-process, on loopback); the
// rows are written straight into its agent.db before the measurement.
//
// Baselines in the same run: a raw prepared sqlite3 statement over the same rows (every column read as text, the
// floor for any reader); the store's own read (GetAll, Events) without the view model, the trigger look-up and
// the JSON text; the JSON built as a document tree and dumped, which the dispatcher no longer does; and, for
// GetFileTaskStates, the view models built the way that refreshes the trigger service once per record. The
// ratios to the raw statement and the reply's size are printed after the table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/bridge_dispatcher.h"
#include "app/headless_app.h"
#include "cloud_sim_server.h"
#include "domain/json_text.h"
#include "figures_reporter.h"
#include "persistence/db_time.h"
#include "persistence/events_store.h"
#include "viewmodels/file_task_state.h"

namespace {

using namespace nolvo;
namespace stdfs = std::filesystem;

constexpr int kFileRecords = 10000;
constexpr int kEvents = 100000;
constexpr const char* kDemoProject = "8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4";
constexpr const char* kDemoTrigger = "c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01";

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fmt::print(stderr, "sqlite: {}\n", sqlite3_errmsg(db));
    std::abort();
  }
}

void WriteAll(const stdfs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
}

struct Fixture {
  stdfs::path dir;
  std::unique_ptr<cloudsim::CloudSimServer> sim;
  std::unique_ptr<app::HeadlessApp> app;
  std::unique_ptr<app::BridgeDispatcher> bridge;
  sqlite3* raw = nullptr;  // a second connection to agent.db for the raw baselines

  Fixture() {
    dir = stdfs::temp_directory_path() / fmt::format("nolvo-bench-bridge-{}", ::getpid());
    stdfs::remove_all(dir);
    stdfs::create_directories(dir / "config");
    stdfs::create_directories(dir / "in");
    auto created = cloudsim::CloudSimServer::Create(cloudsim::SimOptions{});
    if (!created) std::abort();
    sim = std::move(*created);
    if (!sim->Start()) std::abort();
    WriteAll(dir / "config" / "contexts.yaml",
             fmt::format("current-context: live\ncontexts:\n- name: live\n  url: {}\n  id: demo-client\n"
                         "  secret: demo-secret\n",
                         sim->BaseUrl()));
    stdfs::permissions(dir / "config" / "contexts.yaml", stdfs::perms::owner_read | stdfs::perms::owner_write);
    // Bound but switched off: the trigger is listed with its folder, and no agent touches the files.
    WriteAll(dir / "config" / "trigger-folders.yaml",
             fmt::format("folders:\n    - triggerId: {}\n      projectId: {}\n      folderPath: {}\n"
                         "      enabled: false\n",
                         kDemoTrigger, kDemoProject, (dir / "in").string()));
    app = std::make_unique<app::HeadlessApp>(logging::Logger(), config::AppDirectory((dir / "config").string()));
    if (!app->Start(Context::Background())) std::abort();
    bridge = std::make_unique<app::BridgeDispatcher>(*app, logging::Logger());
    Fill();
    Check(sqlite3_open_v2((dir / "config" / "agent.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), raw);
  }
  ~Fixture() {
    sqlite3_close(raw);
    bridge.reset();
    app->Stop();
    app.reset();
    sim->Stop();
    stdfs::remove_all(dir);
  }

  // Finished tasks of the demo trigger (so the status monitor leaves them alone), created recently (so the
  // cleanup workers keep them), and events of the four kinds in turn.
  void Fill() {
    sqlite3* db = nullptr;
    Check(sqlite3_open((dir / "config" / "agent.db").c_str(), &db), db);
    sqlite3_busy_timeout(db, 5000);
    const auto trigger = *domain::NewTriggerIdFrom(kDemoProject, kDemoTrigger);
    const Time now = Time::Now();
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO files_state VALUES (?,?,?,?,?,?,?,?)", -1, &st, nullptr), db);
    for (int i = 0; i < kFileRecords; ++i) {
      domain::EntityId task;
      task.Uuid[0] = 3;
      task.Uuid[12] = static_cast<std::uint8_t>(i >> 24);
      task.Uuid[13] = static_cast<std::uint8_t>(i >> 16);
      task.Uuid[14] = static_cast<std::uint8_t>(i >> 8);
      task.Uuid[15] = static_cast<std::uint8_t>(i);
      const std::string values[] = {(dir / "in" / fmt::format("document-{:05}.pdf", i)).string(),
                                    trigger.ProjectId.String(),
                                    trigger.TriggerId.String(),
                                    task.String(),
                                    persistence::FormatDbTime(now.Add(std::chrono::seconds(-i))),
                                    i % 10 == 0 ? "failed" : "completed",
                                    "",
                                    persistence::FormatDbTime(now)};
      for (int c = 0; c < 8; ++c) sqlite3_bind_text(st, c + 1, values[c].c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(st), db);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);

    domain::Trigger t;
    t.ID = trigger;
    t.Name = "Default";
    t.ProjectName = "Demo project";
    t.Folder = (dir / "in").string();
    domain::Exporter e;
    e.ID = *domain::NewExporterIdFrom(kDemoProject, "d3d94468-02a4-4e5b-9c7f-6a8b0c1d2e31");
    e.Name = "Default";
    e.ProjectName = "Demo project";
    e.Folder = "/home/user/out";
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    Check(sqlite3_prepare_v2(db,
                             "INSERT INTO events (created_at, event_id, event_type, event_time, project_id, "
                             "project_name, trigger_id, trigger_name, exporter_id, exporter_name, folder, source_file, "
                             "destination_files, task_id, error) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                             -1, &st, nullptr),
          db);
    for (int i = 0; i < kEvents; ++i) {
      domain::EntityId task;
      task.Uuid[0] = 4;
      task.Uuid[13] = static_cast<std::uint8_t>(i >> 16);
      task.Uuid[14] = static_cast<std::uint8_t>(i >> 8);
      task.Uuid[15] = static_cast<std::uint8_t>(i);
      domain::Event event;
      switch (i % 4) {
        case 1: event = domain::NewExporterSuccessEvent(e, task, std::vector<std::string>{"a.pdf", "b.json"}); break;
        case 2: event = domain::NewExporterErrorEvent(e, task, std::vector<std::string>{"a.pdf"}, "disk full"); break;
        default: event = domain::NewTriggerSuccessEvent(t, task, fmt::format("document-{:05}.pdf", i)); break;
      }
      event.Time = now.Add(std::chrono::seconds(-i));
      const auto values = persistence::EventToRow(event, now);
      for (int c = 0; c < 15; ++c) sqlite3_bind_text(st, c + 1, values[c].c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(st), db);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Steps through every row of `sql` reading each column as text, as a reader that builds nothing would.
void RawRows(benchmark::State& state, const char* sql, int expected) {
  auto& f = Shared();
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(f.raw, sql, -1, &st, nullptr), f.raw);
  for (auto _ : state) {
    int rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
        benchmark::DoNotOptimize(sqlite3_column_text(st, c));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
      }
      ++rows;
    }
    sqlite3_reset(st);
    if (rows != expected) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(st);
}

void BM_GetFileTaskStates_Dispatcher(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    const app::BridgeReply reply = f.bridge->Dispatch("GetFileTaskStates", "[]");
    if (!reply.ok) {
      fmt::print(stderr, "{}\n", reply.body);
      std::abort();
    }
    state.counters["bytes"] = static_cast<double>(reply.body.size());
  }
}

// What the dispatcher did before: the view model factory over the trigger service itself, one refresh per record.
void BM_GetFileTaskStates_RefreshPerRecord(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto records = f.app->FileTaskStateStore()->GetAll();
    if (!records) std::abort();
    const viewmodels::FileTaskStateFactory factory(*f.app->TriggerService());
    domain::Json list = domain::Json::array();
    for (const auto& record : *records) {
      auto vm = factory.Create(Context::Background(), record);
      if (!vm) std::abort();
      list.push_back(*vm);
    }
    benchmark::DoNotOptimize(list.dump());
  }
}

void BM_GetFileTaskStates_RawSqlite(benchmark::State& state) {
  RawRows(state, "SELECT * FROM files_state ORDER BY task_created_at desc", kFileRecords);
}

void BM_GetFileTaskStates_StoreGetAll(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto records = f.app->FileTaskStateStore()->GetAll();
    if (!records || records->size() != kFileRecords) std::abort();
    benchmark::DoNotOptimize(records);
  }
}

void BM_GetEvents_Dispatcher(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    const app::BridgeReply reply = f.bridge->Dispatch("GetEvents", "[]");
    if (!reply.ok) std::abort();
    state.counters["bytes"] = static_cast<double>(reply.body.size());
  }
}

// What the dispatcher did before: the list of events as a document tree, dumped.
void BM_GetEvents_Tree(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto events = f.app->EventsStore()->Events();
    if (!events) std::abort();
    domain::Json list = domain::Json::array();
    for (const auto& event : *events) list.push_back(event);
    const std::string text = domain::JsonText(list);
    state.counters["bytes"] = static_cast<double>(text.size());
  }
}

void BM_GetEvents_RawSqlite(benchmark::State& state) {
  RawRows(state, "SELECT * FROM events ORDER BY event_time desc", kEvents);
}

void BM_GetEvents_StoreEvents(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto events = f.app->EventsStore()->Events();
    if (!events || events->size() != kEvents) std::abort();
    benchmark::DoNotOptimize(events);
  }
}

}  // namespace

BENCHMARK(BM_GetFileTaskStates_Dispatcher)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetFileTaskStates_RefreshPerRecord)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetFileTaskStates_StoreGetAll)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetFileTaskStates_RawSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetEvents_Dispatcher)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetEvents_Tree)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetEvents_StoreEvents)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetEvents_RawSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

namespace {

// How each reader compares with the raw statement of the same run, after the table.
void PrintRatios(const nolvo::bench::FiguresReporter& reporter) {
  for (const char* op : {"GetFileTaskStates", "GetEvents"}) {
    const std::string rawName = fmt::format("BM_{}_RawSqlite", op);
    const auto raw = reporter.Find(rawName);
    if (!raw) continue;
    fmt::print("\n{} against the raw prepared statement of the same run ({:.1f} ms CPU):\n", op, raw->CpuMs());
    for (const auto& [name, f] : reporter.All()) {
      if (!name.starts_with(fmt::format("BM_{}_", op)) || name == rawName) continue;
      fmt::print("  {:<40} CPU {:>9.1f} ms  wall {:>9.1f} ms  ratio {:>6.2f}", name, f.CpuMs(), f.WallMs(),
                 f.cpuNs / raw->cpuNs);
      if (const auto bytes = f.counters.find("bytes"); bytes != f.counters.end() && bytes->second > 0)
        fmt::print("  JSON {:.1f} MB", bytes->second / 1e6);
      fmt::print("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nolvo::bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
