// Storage benchmarks: the file task state store over 10 000 records and the events store over 100 000 events,
// each beside a baseline measured in the same run, the same work done by one raw prepared sqlite3 statement
// (binding and reading the columns as text, without the stores' conversions). The ratio store/baseline is
// printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "figures_reporter.h"
#include "persistence/db_time.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "persistence/sqlite_client.h"

namespace {

using namespace nolvo;
using namespace nolvo::persistence;

// Times five operations of the two stores and pairs each with a hand-written statement against the
// same database file. The benchmarks share one Fixture, built and filled by the first call of
// Shared() before a timed loop starts; the stores work through the client, the baselines through
// the second connection, raw. Rows are derived from their index, so the reads can ask for names
// that exist and expect known counts. The reporter collects CPU times during the run, and
// PrintRatios afterwards finds each pair by its name, so the benchmark function names are part of
// the contract.
constexpr int kFileRecords = 10000;
constexpr int kEvents = 100000;

// Puts the tag in the first byte and n, high byte first, in the last four: Id(3, 258) starts with
// 3 and ends in 0, 0, 1, 2. The tag keeps ids apart that share a number: 1 is used for the
// project, 2 for triggers, 3 for tasks and 4 for the exporter.
domain::EntityId Id(std::uint8_t tag, std::uint32_t n) {
  domain::EntityId id;
  id.Uuid[0] = tag;
  for (int i = 0; i < 4; ++i) id.Uuid[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

const domain::TriggerId kTrigger{Id(1, 1), Id(2, 1)};

// Pads the index to five digits, so 42 gives document-00042.pdf. Up to index 99 999, the last
// event, all names have the same length.
std::string FileName(int i) { return fmt::format("/home/user/scans/document-{:05}.pdf", i); }

// SQLITE_DONE and SQLITE_ROW are normal results of a step, so one check serves open, exec, prepare
// and step. Anything else ends the program through abort, which runs no destructors and so leaves
// the scratch folder behind.
void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fmt::print(stderr, "sqlite: {}\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// One database with the agent's schema and its data, a store and a raw connection to the same file.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<SqliteClient> client;
  std::unique_ptr<FileTaskStateStore> files;
  std::unique_ptr<EventsStore> events;
  sqlite3* raw = nullptr;

  Fixture() {
    // The process id keeps runs at the same time apart. A folder left by an earlier process with
    // the same id is removed first, because its rows would collide with the plain INSERTs of Fill.
    dir = std::filesystem::temp_directory_path() / fmt::format("nolvo-bench-storage-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    client = std::make_unique<SqliteClient>((dir / "agent.db").string(), logging::Logger());
    if (!client->Connect()) std::abort();
    files = std::make_unique<FileTaskStateStore>(*client, logging::Logger());
    events = std::make_unique<EventsStore>(*client, logging::Logger());
    Check(sqlite3_open((dir / "agent.db").c_str(), &raw), raw);
    // Fill creates no tables, so it has to come after the client and stores are set up and raw is
    // open.
    Fill();
  }
  ~Fixture() {
    // sqlite3_close refuses to close while a prepared statement is left, which is why each user of
    // raw finalizes its statement.
    sqlite3_close(raw);
    // The stores were built on *client, so they go before it. The resets are explicit because
    // members are destroyed after this body, which would be too late: the folder is removed below
    // and the database should be closed by then.
    events.reset();
    files.reset();
    client.reset();
    std::filesystem::remove_all(dir);
  }

  // Half of the files pending for the benchmarked trigger, the other half finished tasks of other triggers;
  // events of the four kinds in turn. Written in one transaction each, outside the measurement.
  void Fill() {
    // Without an explicit transaction each INSERT would commit by itself, 10 000 commits here and
    // 100 000 for the events.
    Check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
    sqlite3_stmt* st = nullptr;
    // There is no column list, so the values go by the table's column order, the same as in
    // kColumns. A changed column count makes the prepare fail, but a changed order would put
    // values in the wrong columns unnoticed.
    Check(sqlite3_prepare_v2(raw, "INSERT INTO files_state VALUES (?,?,?,?,?,?,?,?)", -1, &st, nullptr), raw);
    // A fixed start instead of the current time gives the rows the same times in each run.
    const Time base = Time::FromCivil(2024, 5, 1, 10, 0, 0, 0, 2 * 3600);
    for (int i = 0; i < kFileRecords; ++i) {
      const bool pending = i % 2 == 0;
      // The other triggers are numbered 2 to 8, so none of them equals kTrigger, number 1: record
      // 9 gets 2 + 9 % 7 = 4. They share its project, so the trigger id alone tells them apart.
      const auto trigger = pending ? kTrigger : domain::TriggerId{Id(1, 1), Id(2, 2 + i % 7)};
      // A pending record has an empty task id and the zero time as its creation time, as
      // BM_AddPending_RawSqlite writes it. Update times are 1.5 s apart, record 3 at 4.5 s after
      // base; 1500 * i is computed as int, which holds up to about 1.4 million records.
      const std::string values[] = {FileName(i),
                                    trigger.ProjectId.String(),
                                    trigger.TriggerId.String(),
                                    pending ? "" : Id(3, i).String(),
                                    FormatDbTime(pending ? Time() : base.Add(std::chrono::seconds(i))),
                                    pending ? "pending" : "completed",
                                    "",
                                    FormatDbTime(base.Add(std::chrono::milliseconds(1500 * i)))};
      // Parameters count from 1, the array from 0. SQLITE_TRANSIENT makes SQLite copy the text,
      // since the strings end with this iteration while the statement lives on.
      for (int c = 0; c < 8; ++c) sqlite3_bind_text(st, c + 1, values[c].c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(st), raw);
      // A statement that has been stepped takes new bindings only after a reset. The old bindings
      // stay, and the next round overwrites all of them.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);

    Check(sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr), raw);
    domain::Trigger trigger;
    trigger.ID = kTrigger;
    trigger.Name = "Scans";
    trigger.ProjectName = "Invoices";
    trigger.Folder = "/home/user/scans";
    domain::Exporter exporter;
    exporter.ID = {Id(1, 1), Id(4, 1)};
    exporter.Name = "To disk";
    exporter.ProjectName = "Invoices";
    exporter.Folder = "/home/user/out";
    Check(sqlite3_prepare_v2(raw,
                             "INSERT INTO events (created_at, event_id, event_type, event_time, project_id, "
                             "project_name, trigger_id, trigger_name, exporter_id, exporter_name, folder, source_file, "
                             "destination_files, task_id, error) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                             -1, &st, nullptr),
          raw);
    // Remainders 0 and 3 both give a trigger success, so the table holds 50 000 of those and 25
    // 000 each of exporter successes and exporter errors.
    for (int i = 0; i < kEvents; ++i) {
      domain::Event e;
      switch (i % 4) {
        case 0: e = domain::NewTriggerSuccessEvent(trigger, Id(3, i), FileName(i)); break;
        case 1:
          e = domain::NewExporterSuccessEvent(exporter, Id(3, i), std::vector<std::string>{"a.pdf", "b.json"});
          break;
        case 2:
          e = domain::NewExporterErrorEvent(exporter, Id(3, i), std::vector<std::string>{"a.pdf"}, "disk full");
          break;
        default: e = domain::NewTriggerSuccessEvent(trigger, Id(3, i), FileName(i)); break;
      }
      // Replaces the time set when the event was built. The events are one second apart, so
      // sorting by event_time meets no ties.
      e.Time = base.Add(std::chrono::seconds(i));
      const auto values = EventToRow(e, e.Time);
      // The 15 values must come in the order of the INSERT's column list. That list leaves out id,
      // which BM_Events_RawSqlite reads too.
      for (int c = 0; c < 15; ++c) sqlite3_bind_text(st, c + 1, values[c].c_str(), -1, SQLITE_TRANSIENT);
      Check(sqlite3_step(st), raw);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    Check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
  }

  // Runs a raw prepared statement to its end, reading every column of every row as text.
  std::size_t RawRows(sqlite3_stmt* st) {
    std::size_t rows = 0, bytes = 0;
    // Any result other than a row ends the loop, so the count returned is what a caller can check.
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
        // SQLite's text pointer is valid only until the next step, so the text is copied, which
        // also gives the baseline the cost of building strings. A value not stored as text is
        // converted by SQLite.
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
        bytes += text.size();
      }
    }
    // Besides making the statement usable again, the reset ends its read of the database, so it
    // holds no lock between passes.
    sqlite3_reset(st);
    // Keeps the compiler from dropping the string copies as unused work.
    benchmark::DoNotOptimize(bytes);
    return rows;
  }
};

Fixture& Shared() {
  // Built once, on the first call, and kept until the program exits. Benchmarks must call Shared()
  // before their timed loop, or the first one would measure the filling.
  static Fixture fixture;
  return fixture;
}

constexpr const char* kColumns =
    "file, project_id, trigger_id, task_id, task_created_at, task_state, task_client_action, task_state_update_time";

// --- AddPending: one insert-or-update (one commit) per call.

void BM_AddPending_Store(benchmark::State& state) {
  auto& f = Shared();
  // The library may call this function several times with growing iteration counts, and n restarts
  // at 0 each time. Names from an earlier call are then updated and the rest inserted: after a
  // call of 10 iterations, one of 100 updates 10 rows and adds 90.
  int n = 0;
  for (auto _ : state) {
    if (!f.files->AddPending(fmt::format("/home/user/scans/new-store-{}.pdf", n++), kTrigger)) std::abort();
  }
}

void BM_AddPending_RawSqlite(benchmark::State& state) {
  auto& f = Shared();
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(
            f.raw,
            "INSERT INTO files_state (file, project_id, trigger_id, task_id, task_created_at, task_state, "
            "task_client_action, task_state_update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (file) DO UPDATE "
            "SET project_id = excluded.project_id, trigger_id = excluded.trigger_id, task_id = excluded.task_id, "
            "task_created_at = excluded.task_created_at, task_state = excluded.task_state, task_client_action = "
            "excluded.task_client_action, task_state_update_time = excluded.task_state_update_time",
            -1, &st, nullptr),
        f.raw);
  // Ids and times are turned into text once, before the loop, so the baseline carries none of that
  // conversion.
  const std::string project = kTrigger.ProjectId.String(), trigger = kTrigger.TriggerId.String();
  const std::string zero = FormatDbTime(Time()), now = FormatDbTime(Time::Now());
  int n = 0;
  for (auto _ : state) {
    // The names differ from those of BM_AddPending_Store; otherwise this would update the rows it
    // left instead of inserting.
    const std::string file = fmt::format("/home/user/scans/new-raw-{}.pdf", n++);
    sqlite3_bind_text(st, 1, file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, project.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, trigger.c_str(), -1, SQLITE_TRANSIENT);
    // Literals live as long as the program, so SQLITE_STATIC can spare the copy here.
    sqlite3_bind_text(st, 4, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 5, zero.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, "pending", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 7, "", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 8, now.c_str(), -1, SQLITE_TRANSIENT);
    Check(sqlite3_step(st), f.raw);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

// --- Get: one record by its file path.

void BM_Get_Store(benchmark::State& state) {
  auto& f = Shared();
  // The same seed in both Get benchmarks makes them ask for the same sequence of files. The
  // remainder stays within 0 to 9 999, names that Fill wrote, so a miss is an error and aborts.
  std::mt19937 rng(1);
  for (auto _ : state) {
    auto got = f.files->Get(FileName(static_cast<int>(rng() % kFileRecords)));
    if (!got) std::abort();
    benchmark::DoNotOptimize(got);
  }
}

void BM_Get_RawSqlite(benchmark::State& state) {
  auto& f = Shared();
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(
            f.raw, fmt::format("SELECT {} FROM files_state WHERE file = ? ORDER BY file LIMIT 1", kColumns).c_str(), -1,
            &st, nullptr),
        f.raw);
  std::mt19937 rng(1);
  for (auto _ : state) {
    const std::string file = FileName(static_cast<int>(rng() % kFileRecords));
    sqlite3_bind_text(st, 1, file.c_str(), -1, SQLITE_TRANSIENT);
    if (f.RawRows(st) != 1) std::abort();
  }
  sqlite3_finalize(st);
}

// --- GetAllPendingForTrigger: 5 000 of the 10 000 records.

void BM_GetAllPendingForTrigger_Store(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto list = f.files->GetAllPendingForTrigger(kTrigger);
    if (!list) std::abort();
    // Shown beside the time in the report. The store and its baseline should show the same count,
    // 5 000 here; a difference means they did different work.
    state.counters["rows"] = static_cast<double>(list->size());
  }
}

void BM_GetAllPendingForTrigger_RawSqlite(benchmark::State& state) {
  auto& f = Shared();
  sqlite3_stmt* st = nullptr;
  Check(
      sqlite3_prepare_v2(
          f.raw, fmt::format("SELECT {} FROM files_state WHERE trigger_id == ? AND task_state == ?", kColumns).c_str(),
          -1, &st, nullptr),
      f.raw);
  const std::string trigger = kTrigger.TriggerId.String();
  for (auto _ : state) {
    // Bindings survive a reset, so binding once would give the same rows. Doing it on each pass
    // counts it in the baseline.
    sqlite3_bind_text(st, 1, trigger.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "pending", -1, SQLITE_STATIC);
    state.counters["rows"] = static_cast<double>(f.RawRows(st));
  }
  sqlite3_finalize(st);
}

// --- GetAll: every record, newest task first.

void BM_GetAll_Store(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto list = f.files->GetAll();
    if (!list) std::abort();
    state.counters["rows"] = static_cast<double>(list->size());
  }
}

void BM_GetAll_RawSqlite(benchmark::State& state) {
  auto& f = Shared();
  sqlite3_stmt* st = nullptr;
  // The 5 000 pending records share one task_created_at, so their order among themselves is open;
  // the count does not depend on it.
  Check(sqlite3_prepare_v2(f.raw,
                           fmt::format("SELECT {} FROM files_state ORDER BY task_created_at desc", kColumns).c_str(),
                           -1, &st, nullptr),
        f.raw);
  for (auto _ : state) state.counters["rows"] = static_cast<double>(f.RawRows(st));
  sqlite3_finalize(st);
}

// --- Events: all 100 000 events, newest first.

void BM_Events_Store(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto list = f.events->Events();
    if (!list) std::abort();
    state.counters["rows"] = static_cast<double>(list->size());
  }
}

void BM_Events_RawSqlite(benchmark::State& state) {
  auto& f = Shared();
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(f.raw,
                           "SELECT id, created_at, event_id, event_type, event_time, project_id, project_name, "
                           "trigger_id, trigger_name, exporter_id, exporter_name, folder, source_file, "
                           "destination_files, task_id, error FROM events ORDER BY event_time desc",
                           -1, &st, nullptr),
        f.raw);
  for (auto _ : state) state.counters["rows"] = static_cast<double>(f.RawRows(st));
  sqlite3_finalize(st);
}

// The reads run first, on the table as filled; AddPending (which grows the table) runs last.
BENCHMARK(BM_Get_Store);
// The registered name is the function's name and must keep the pattern BM_<operation>_Store or
// BM_<operation>_RawSqlite, which PrintRatios looks up.
BENCHMARK(BM_Get_RawSqlite);
// The unit changes how the report shows the time, not the ratio, which is taken from nanoseconds.
BENCHMARK(BM_GetAllPendingForTrigger_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAllPendingForTrigger_RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAll_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAll_RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events_RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddPending_Store)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddPending_RawSqlite)->Unit(benchmark::kMicrosecond);

// Each store read against a raw prepared statement of the same run, by CPU time: the work is single-threaded,
// and on a shared machine the wall clock mostly measures the other programs.
void PrintRatios(const nolvo::bench::FiguresReporter& reporter) {
  fmt::print("\nstore / raw prepared sqlite3 statement (same run):\n");
  for (const char* op : {"AddPending", "Get", "GetAllPendingForTrigger", "GetAll", "Events"}) {
    const auto store = reporter.Find(fmt::format("BM_{}_Store", op));
    const auto raw = reporter.Find(fmt::format("BM_{}_RawSqlite", op));
    // A pair is left out when either half has no figure, for example after a run with a benchmark
    // filter.
    if (!store || !raw) continue;
    // With 30 000 ns for the store and 20 000 ns for the baseline this prints 30.0 us, 20.0 us and
    // a ratio of 1.50; above 1 the store is the slower one.
    fmt::print("  {:<24} store {:>12.1f} us   raw {:>12.1f} us   ratio {:.2f}\n", op, store->cpuNs / 1000,
               raw->cpuNs / 1000, store->cpuNs / raw->cpuNs);
  }
  const auto store = reporter.Find("BM_Events_Store"), raw = reporter.Find("BM_Events_RawSqlite");
  // A line in fixed form: name, value, baseline, here both in milliseconds of CPU time.
  if (store && raw) fmt::print("RESULT events_ms {:.1f} {:.1f}\n", store->CpuMs(), raw->CpuMs());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the library's own flags; whatever is left is reported and ends the
  // program before the database is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  nolvo::bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
