// The real nolvo-fsa program, headless, against the cloud simulator, killed with SIGKILL at random moments while
// it exports, and started again after each kill. Once the agent has sent an export's start, the service holds the
// task in "pending:complete_client_action" and never offers it again, so only this agent can finish it: whatever
// instant a kill hits, every export it started must end completed or failed at the service, with its files whole
// and in place, no temporary file left behind, and one exporter event for it in agent.db.
//
// Downloads take seconds (the simulator holds them), and starts and completions are held for a while at random,
// so that kills land inside every step of an export. The files are uploaded first, by a run that is not killed
// (a kill during an upload may leave a task that is no installation's own, which no agent exports), and the tasks
// are then offered for export a few at a time, one batch before each run. The seed of the kill instants, the
// files and the simulator's faults is printed; NOLVO_EXPORT_CRASH_SEED=N runs with it again.
//
// A second test has the service take starts whose answers never reach the agent: the agent cannot know that the
// export began, and each such task must end failed at the service, reported as interrupted.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "app/demo_setup.h"
#include "support/agent_runs.h"
#include "support/sim_process.h"
#include "support/test_support.h"

namespace nolvo::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr const char* kExporterSuccess = "exporter-success";
constexpr const char* kExporterError = "exporter-error";

std::uint64_t SeedOfRun() {
  if (const char* text = std::getenv("NOLVO_EXPORT_CRASH_SEED"); text != nullptr && *text != '\0') {
    return std::strtoull(text, nullptr, 10);
  }
  return std::random_device{}();
}

// (event_type, task_id) of every row of agent.db's events table, read through a read-only connection; none while
// the database does not exist yet.
std::vector<std::pair<std::string, std::string>> EventsIn(const stdfs::path& database) {
  std::vector<std::pair<std::string, std::string>> rows;
  if (!stdfs::exists(database)) return rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT event_type, COALESCE(task_id, '') FROM events ORDER BY id", -1, &statement,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// The agent's temporary files (".nolvo-" and eight characters, ".tmp") anywhere below `folder`.
std::vector<std::string> TemporaryFilesBelow(const stdfs::path& folder) {
  static const std::regex kTemporary(R"(\.nolvo-.{8}\.tmp)");
  std::vector<std::string> found;
  for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
    if (std::regex_match(entry.path().filename().string(), kTemporary)) found.push_back(entry.path().string());
  }
  return found;
}

// The task id in a request line such as "PUT /tasks/ID/start_client_action?action=export".
std::string TaskIdInRequest(const std::string& request) {
  const auto start = request.find("/tasks/");
  if (start == std::string::npos) return {};
  const auto from = start + 7;
  return request.substr(from, request.find('/', from) - from);
}

// What a run ended with, task by task.
struct Outcome {
  int completed = 0;
  int failed = 0;
  std::vector<std::string> unsettled;  // each task neither completed nor failed, with its state
  std::vector<std::string> faults;     // every other fault found, one line each
};

class ExportCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = SeedOfRun();
    random_.seed(seed_);
    std::cout << "[ export   ] seed " << seed_ << " (NOLVO_EXPORT_CRASH_SEED=" << seed_ << " repeats the run)\n";
  }

  // The simulator with `faults` (command-line rules) drawn from the run's seed, its tasks held "queued" until
  // the test offers them for export, and the agent's configuration signed in to it.
  void StartSimulator(const std::vector<std::string>& faults) {
    std::vector<std::string> args{"--step-ms", "0", "--fault-seed", std::to_string(seed_)};
    for (const std::string& fault : faults) args.insert(args.end(), {"--fault", fault});
    sim_ = std::make_unique<SimProcess>(args, dir_.path());
    ASSERT_TRUE(sim_->Running()) << sim_->Stderr();
    ASSERT_FALSE(sim_->Call("PUT", "/_sim/timing", {{"queued_ms", 3600 * 1000}, {"running_ms", 0}}).is_null());
    setup_ = DemoSetup::Write(dir_.path(), sim_->Url());
    runs_ = std::make_unique<AgentRuns>(setup_.configDir, setup_.triggerFolder, dir_.path());
  }

  // Drops `count` files into the trigger folder and lets one run upload them all, unkilled, so that every task
  // is this installation's own; returns the task ids in upload order.
  std::vector<std::string> UploadFiles(int count) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> size(1, 96 * 1024);
    if (!runs_->Start().started()) return {};
    for (int n = 0; n < count; ++n) {
      std::string content(static_cast<std::size_t>(size(random_)), '\0');
      for (char& c : content) c = static_cast<char>(byte(random_));
      const stdfs::path temp = dir_ / ".drop.tmp";
      WriteFile(temp, content);
      stdfs::rename(temp, setup_.triggerFolder / fmt::format("doc-{:04}.txt", n));
    }
    const bool uploaded = WaitFor(
        [&] {
          const auto events = EventsIn(setup_.configDir / "agent.db");
          return std::count_if(events.begin(), events.end(),
                               [](const auto& e) { return e.first == "trigger-success"; }) >= count;
        },
        120s, 200ms);
    EXPECT_TRUE(uploaded) << "the files were not all uploaded";
    (void)runs_->Stop();
    std::vector<std::string> ids;
    for (const json& task : sim_->Tasks()) ids.push_back(task["id"].get<std::string>());
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(count));
    return ids;
  }

  // The service has finished processing these tasks and offers them for export.
  void Offer(const std::vector<std::string>& ids) {
    const json offer = {{"state", "pending:start_client_action"}, {"client_action", "export"}};
    for (const std::string& id : ids) ASSERT_FALSE(sim_->Call("PUT", "/_sim/tasks/" + id + "/state", offer).is_null());
  }

  // Every task completed or failed at the service, and an exporter event recorded for each.
  bool Settled() {
    const json tasks = sim_->Tasks();
    std::set<std::string> withEvent;
    for (const auto& [type, taskId] : EventsIn(setup_.configDir / "agent.db")) {
      if (type == kExporterSuccess || type == kExporterError) withEvent.insert(taskId);
    }
    return std::all_of(tasks.begin(), tasks.end(), [&](const json& task) {
      const std::string state = task.value("state", "");
      return (state == "completed" || state == "failed") &&
             (withEvent.contains(task.value("id_short", "")) || withEvent.contains(task.value("id_long", "")));
    });
  }

  // Runs the agent until every task is settled (or `patience` ran out) and stops it.
  bool RunUntilSettled(std::chrono::milliseconds patience) {
    if (!runs_->Start().started()) return false;
    const bool settled = WaitFor([&] { return Settled(); }, patience, 250ms);
    (void)runs_->Stop();
    return settled;
  }

  // Checks every task against what the service and agent.db say, once no agent runs.
  Outcome Check() {
    Outcome out;
    std::map<std::string, std::map<std::string, int>> eventsOf;  // task id (either form) -> event type -> count
    for (const auto& [type, taskId] : EventsIn(setup_.configDir / "agent.db")) {
      if (type == kExporterSuccess || type == kExporterError) ++eventsOf[taskId][type];
    }
    const json tasks = sim_->Tasks();
    std::set<std::string> known;
    for (const json& task : tasks) known.insert({task.value("id_short", ""), task.value("id_long", "")});
    for (const auto& [taskId, events] : eventsOf) {
      if (!known.contains(taskId)) out.faults.push_back("exporter events for a task the service never had: " + taskId);
    }
    for (const json& task : tasks) {
      const std::string id = task["id"].get<std::string>();
      const std::string name = task.value("file_name", "");
      const std::string state = task.value("state", "");
      const json& record = task["export"];
      if (state != "completed" && state != "failed") {
        out.unsettled.push_back(
            fmt::format("{} ({}): {}, export started {} times", name, id, state, record.value("starts", 0)));
        continue;
      }
      state == "completed" ? ++out.completed : ++out.failed;
      std::map<std::string, int> events = eventsOf[task.value("id_short", "")];
      for (const auto& [type, count] : eventsOf[task.value("id_long", "")]) events[type] += count;
      const std::string expected = state == "completed" ? kExporterSuccess : kExporterError;
      const std::string other = state == "completed" ? kExporterError : kExporterSuccess;
      if (events[expected] != 1 || events[other] != 0) {
        out.faults.push_back(fmt::format("{} ({}) ended {} with {} {} and {} {} events", name, id, state,
                                         events[expected], expected, events[other], other));
      }
      CheckExportedFiles(task, state == "completed", out);
    }
    for (const std::string& temp : TemporaryFilesBelow(setup_.exporterFolder)) {
      out.faults.push_back("temporary file left: " + temp);
    }
    return out;
  }

  // The files of an export, byte for byte: inline ones as the export handed them out, downloaded ones as the
  // service served them (the uploaded bytes). A completed export has them all; of a failed one, whatever is in
  // place is whole all the same.
  void CheckExportedFiles(const json& task, bool completed, Outcome& out) {
    const std::string id = task["id"].get<std::string>();
    const auto original = sim_->Bytes("/_sim/tasks/" + id + "/content");
    for (const json& document : task["export"]["documents"]) {
      for (const json& file : document["files"]) {
        const stdfs::path path =
            setup_.exporterFolder / file["folder"].get<std::string>() / file["filename"].get<std::string>();
        const bool isInline = file["source"] == "content";
        if (!stdfs::is_regular_file(path)) {
          if (completed) out.faults.push_back(fmt::format("{} of completed task {} is missing", path.string(), id));
        } else if (ReadFile(path) != (isInline ? file["content"].get<std::string>() : original.value_or(""))) {
          out.faults.push_back(fmt::format("{} of {} task {} differs from what the service served", path.string(),
                                           completed ? "completed" : "failed", id));
        }
      }
    }
  }

  static void Report(const Outcome& out) {
    for (const std::string& line : out.unsettled) std::cout << "[ export   ] unsettled: " << line << "\n";
    for (const std::string& line : out.faults) std::cout << "[ export   ] " << line << "\n";
  }

  TempDir dir_;
  std::uint64_t seed_ = 0;
  std::mt19937_64 random_;
  std::unique_ptr<SimProcess> sim_;
  DemoSetup setup_;
  std::unique_ptr<AgentRuns> runs_;
};

TEST_F(ExportCrashTest, EveryStartedExportEndsWholeWhateverInstantTheAgentIsKilled) {
  constexpr int kRounds = 10;
  constexpr int kOfferedPerRound = 3;
  // Downloads take 1.5 or 3 s; some starts and completions are held 0.4 s, widening the moments between a
  // request's arrival and the agent's hearing of its answer.
  StartSimulator({"files:delay=1500", "files:delay=1500,delay-share=0.5",
                  "tasks.start_export:delay=400,delay-share=0.4", "tasks.complete_export:delay=400,delay-share=0.4"});
  const std::vector<std::string> ids = UploadFiles(kRounds * kOfferedPerRound);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRounds * kOfferedPerRound));

  std::uniform_int_distribution<int> lifeMs(300, 5000);
  for (int round = 0; round < kRounds; ++round) {
    const auto batch = ids.begin() + round * kOfferedPerRound;
    Offer(std::vector<std::string>(batch, batch + kOfferedPerRound));
    ASSERT_TRUE(runs_->Start().started());
    std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs(random_)));
    ASSERT_TRUE(runs_->Kill());
  }
  const bool settled = RunUntilSettled(90s);

  const Outcome out = Check();
  Report(out);
  std::cout << "[ export   ] rounds " << kRounds << ", kills " << runs_->Kills() << ", tasks " << ids.size()
            << ", completed " << out.completed << ", failed " << out.failed << ", unsettled " << out.unsettled.size()
            << ", seed " << seed_ << "\n";
  EXPECT_TRUE(settled) << "tasks left unfinished at the service or without their exporter event";
  EXPECT_TRUE(out.unsettled.empty());
  EXPECT_TRUE(out.faults.empty());
  EXPECT_EQ(out.completed + out.failed, static_cast<int>(ids.size()));
}

TEST_F(ExportCrashTest, AStartWhoseAnswerWasLostEndsFailedAsInterrupted) {
  constexpr int kTasks = 6;
  constexpr int kLost = 3;
  StartSimulator({});
  const std::vector<std::string> ids = UploadFiles(kTasks);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kTasks));
  // The service takes the first starts but their answers never reach the agent.
  ASSERT_FALSE(sim_->Call("PUT", "/_sim/faults",
                          {{"seed", seed_}, {"rules", {{{"endpoint", "tasks.start_export"}, {"lose_next", kLost}}}}})
                   .is_null());
  Offer(ids);

  // The requests whose answers were lost, and their tasks: a start sent again at once may be among the lost.
  std::vector<std::string> lostRequests;
  auto lostTasks = [&] {
    const json stats = sim_->Stats();
    lostRequests.clear();
    if (stats.is_object() && stats.contains("lost_answers")) {
      lostRequests = stats["lost_answers"].value("tasks.start_export", std::vector<std::string>{});
    }
    std::set<std::string> lost;
    for (const std::string& request : lostRequests) lost.insert(TaskIdInRequest(request));
    return lost;
  };
  // A run that sees the answers go missing and exports the other tasks, then one more, as after a restart.
  ASSERT_TRUE(runs_->Start().started());
  const bool othersDone = WaitFor(
      [&] {
        const std::set<std::string> lost = lostTasks();
        if (lostRequests.size() < static_cast<std::size_t>(kLost)) return false;
        const json tasks = sim_->Tasks();
        return std::all_of(tasks.begin(), tasks.end(), [&](const json& task) {
          return lost.contains(task["id"].get<std::string>()) || task["state"] == "completed";
        });
      },
      60s, 250ms);
  (void)runs_->Stop();
  EXPECT_TRUE(othersDone) << "the starts that were answered did not all complete";
  const bool settled = RunUntilSettled(60s);

  const std::set<std::string> lost = lostTasks();
  const Outcome out = Check();
  Report(out);
  for (const std::string& id : lost) {
    const json task = sim_->Call("GET", "/_sim/tasks/" + id);
    const std::string message = task["export"].value("failure_message", "");
    std::cout << "[ export   ] lost start of " << task.value("file_name", "") << ": " << task.value("state", "")
              << (message.empty() ? "" : ", \"" + message + "\"") << "\n";
    std::string lower = message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool interrupted = task.value("state", "") == "failed" && lower.find("interrupt") != std::string::npos;
    EXPECT_TRUE(interrupted) << task.value("file_name", "") << " (" << id << ") should have failed as interrupted";
    if (!interrupted) {
      // What the agent said about the task, for the failure report.
      std::istringstream log(ReadFile(setup_.configDir / "agent.log"));
      const std::string shortId = task.value("id_short", "");
      for (std::string line; std::getline(log, line);) {
        if (line.find(shortId) != std::string::npos) std::cout << line << "\n";
      }
    }
  }
  std::cout << "[ export   ] lost answers " << lostRequests.size() << " (of " << lost.size() << " tasks), tasks "
            << ids.size() << ", completed " << out.completed << ", failed " << out.failed << ", unsettled "
            << out.unsettled.size() << "\n";
  EXPECT_EQ(lostRequests.size(), static_cast<std::size_t>(kLost));
  EXPECT_FALSE(lost.empty());
  EXPECT_TRUE(settled) << "tasks left unfinished at the service or without their exporter event";
  EXPECT_TRUE(out.unsettled.empty());
  EXPECT_TRUE(out.faults.empty());
  EXPECT_EQ(out.completed, kTasks - static_cast<int>(lost.size()));
  EXPECT_EQ(out.failed, static_cast<int>(lost.size()));
}

}  // namespace
}  // namespace nolvo::testing
