// The application core end to end: a configuration directory signed in to the cloud simulator (a real
// program on a loopback port), one enabled trigger and one enabled exporter of the demo project, and files
// dropped into the trigger folder. The intervals are shortened through the options; everything else is real.
#include "app/headless_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/ranges.h>

#include "demo_setup.h"
#include "logging/memory_core.h"
#include "support/sim_process.h"
#include "support/silent_service.h"
#include "support/test_share.h"
#include "support/test_support.h"

namespace nolvo::app {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::DemoSetup;
using nolvo::testing::DropFile;
using nolvo::testing::ReadFile;
using nolvo::testing::SampleContent;
using nolvo::testing::SimProcess;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
namespace stdfs = std::filesystem;

HeadlessAppOptions FastOptions() {
  HeadlessAppOptions o;
  o.triggerAgents.lockRetryInterval = 50ms;
  o.triggerAgents.discovery.interval = 100ms;
  o.triggerAgents.creator.interval = 20ms;
  o.triggerAgents.creator.holdBack = 200ms;
  o.exportInterval = 30ms;
  o.monitor.interval = 30ms;
  return o;
}

// What the run ended with, read back from the folders, the events and the simulator.
struct Outcome {
  std::map<std::string, std::string> folderOf;  // file name -> outcome folder
  std::map<std::string, int> eventsOfType;
  std::map<std::string, std::vector<std::string>> exportedFiles;  // task id -> files of its export event
};

class HeadlessAppTest : public ::testing::Test {
 protected:
  void StartSim(std::vector<std::string> args = {"--step-ms", "100"}) {
    sim = std::make_unique<SimProcess>(args, dir.path());
    ASSERT_TRUE(sim->Running()) << sim->Stderr();
    setup = DemoSetup::Write(dir.path(), sim->Url());
  }
  std::unique_ptr<HeadlessApp> NewApp(HeadlessAppOptions options = FastOptions()) {
    auto dirResult = config::NewAppDirectoryInDir(setup.configDir.string());
    EXPECT_TRUE(dirResult);
    return std::make_unique<HeadlessApp>(logging::Logger(log), *dirResult, std::move(options));
  }
  void StartApp(HeadlessAppOptions options = FastOptions()) {
    app = NewApp(std::move(options));
    auto started = app->Start(appCtx);
    ASSERT_TRUE(started) << started.error().Text();
  }
  bool AllFiled(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const std::string where = setup.WhereIs(name);
      if (where.empty() || where == "processing" || where == "top") return false;
    }
    return true;
  }
  domain::StatusType TriggerStatus() {
    auto triggers = app->TriggerService()->GetTriggers(appCtx);
    return triggers && triggers->size() == 1 ? triggers->front().Status : domain::StatusType::Idle;
  }
  domain::StatusType ExporterStatus() {
    auto exporters = app->ExporterService()->GetExporters(appCtx);
    return exporters && exporters->size() == 1 ? exporters->front().Status : domain::StatusType::Idle;
  }
  int ExportOutcomes() {
    int n = 0;
    for (const auto& task : sim->Tasks()) n += task["export"]["outcome"].is_string() &&
                                                   !task["export"]["outcome"].get<std::string>().empty();
    return n;
  }

  // Writes the log to the system's temporary directory rather than to `dir`, under the test's name
  // so that different failing tests keep separate files.
  void TearDown() override {
    if (!HasFailure()) return;
    // The agent's log of a failed run is kept for reading.
    const auto kept = stdfs::temp_directory_path() /
                      (std::string("nolvo-app-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                       ".log");
    nolvo::testing::WriteFile(kept, log->AllText());
    std::cout << "agent log: " << kept.string() << "\n";
  }

  // The order of these members matters: they are destroyed in reverse, so `app` goes first, while
  // its context, the log, the simulator and the directory it works in still exist.
  TempDir dir;
  std::unique_ptr<SimProcess> sim;
  DemoSetup setup;
  // Belongs to the fixture rather than to one app, so entries stay readable after a failed start,
  // and a test that builds a second app collects both runs here.
  std::shared_ptr<logging::MemoryCore> log = std::make_shared<logging::MemoryCore>(logging::Level::Debug);
  Context appCtx = Context::WithCancel(Context::Background());
  std::unique_ptr<HeadlessApp> app;
};

TEST_F(HeadlessAppTest, AFreshConfigurationDirectoryStartsSignedOutWithoutServices) {
  // This path is not created here; the checks below show that the start makes the directory and
  // puts the database and contexts.yaml in it.
  setup.configDir = dir / "fresh";
  app = NewApp();
  // A second destination added before the start receives every entry, the first one included.
  auto second = std::make_shared<logging::MemoryCore>();
  app->AddCore(second);
  ASSERT_TRUE(app->Start(appCtx));
  EXPECT_TRUE(stdfs::exists(setup.configDir / "agent.db"));
  EXPECT_TRUE(stdfs::exists(setup.configDir / "contexts.yaml"));
  EXPECT_FALSE(app->AuthService()->IsLoggedIn());
  EXPECT_EQ(app->TriggerService(), nullptr);
  EXPECT_EQ(app->ExporterService(), nullptr);
  EXPECT_FALSE(stdfs::exists(setup.configDir / "trigger-folders.yaml"));
  app->Stop();
  for (const auto& core : {log, second}) {
    const auto entries = core->Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front().message, fmt::format("Application is starting ({})", NOLVO_VERSION));
    EXPECT_EQ(entries.back().message, "Application is stopping");
  }
}

TEST_F(HeadlessAppTest, AStartThatFailsAtTheDatabaseReportsTheFileAndLeavesInitServicesAnError) {
  // Opening the database fails because a directory already occupies its path, which needs no
  // change of permissions and so also works when the tests run as root.
  setup.configDir = dir / "broken";
  stdfs::create_directories(setup.configDir / "agent.db");  // a folder where the database belongs
  app = NewApp();
  auto started = app->Start(appCtx);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().Text().find((setup.configDir / "agent.db").string() + "' cannot be opened as a database"),
            std::string::npos)
      << started.error().Text();
  EXPECT_EQ(app->AuthService(), nullptr);
  // The window's sign-in would build the services next; there is nothing to build them on.
  auto init = app->InitServices();
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().Text(), "the application has not started");
  // Stop() has to be callable after a start that failed, when there is no auth service.
  app->Stop();
}

TEST_F(HeadlessAppTest, AStopWhileTheStartWaitsForASilentServiceEndsTheStart) {
  nolvo::testing::SilentService silent;
  ASSERT_TRUE(silent.Listening());
  setup = DemoSetup::Write(dir.path(), silent.Url());
  app = NewApp();

  // The start runs on its own thread because it blocks on the service. A future from std::async
  // waits for its thread when destroyed, so `app` and `appCtx` outlive the call even if an
  // assertion leaves the test early.
  auto started = std::async(std::launch::async, [&] { return app->Start(appCtx); });
  // Cancelling only after a connection has arrived makes sure the start is already talking to the
  // service; an earlier cancel would test only a context that was dead from the beginning.
  ASSERT_TRUE(WaitFor([&] { return silent.AcceptOne(); }));
  appCtx.Cancel();

  ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "the start did not watch its context";
  auto result = started.get();
  ASSERT_FALSE(result.has_value());
  // The cancellation must stay recognisable in the error's chain, not be replaced by some
  // connection error.
  EXPECT_TRUE(Is(result.error(), ErrContextCanceled)) << result.error().Text();
  app->Stop();
  EXPECT_EQ(log->Entries().back().message, "Application is stopping");
}

TEST_F(HeadlessAppTest, TwentyDroppedFilesAreUploadedFiledAndExported) {
  StartSim();
  StartApp();
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(setup.triggerFolder / ".nolvo.lock"); }));

  std::vector<std::string> normal;
  for (int i = 1; i <= 16; ++i) normal.push_back(fmt::format("invoice-{:02}.{}", i, i % 2 ? "pdf" : "txt"));
  const std::map<std::string, std::string> marked = {{"fail-report.pdf", "failed"},
                                                     {"timeout-scan.txt", "timed-out"},
                                                     {"cancel-order.pdf", "canceled"},
                                                     {"badexport-sheet.txt", "failed"}};
  std::vector<std::string> all = normal;
  for (const auto& [name, folder] : marked) all.push_back(name);
  for (const auto& name : all) DropFile(setup.triggerFolder, name);

  ASSERT_TRUE(WaitFor([&] { return AllFiled(all) && ExportOutcomes() == 17; }, 60s));

  for (const auto& name : normal) EXPECT_EQ(setup.WhereIs(name), "completed") << name;
  for (const auto& [name, folder] : marked) EXPECT_EQ(setup.WhereIs(name), folder) << name;
  EXPECT_TRUE(stdfs::is_empty(setup.triggerFolder / "processing"));

  // The inline summary and the downloaded original of every normal file, each in its own nested folder.
  for (const auto& name : normal) {
    const std::string stem = name.substr(0, name.rfind('.'));
    const auto summary = ReadFile(setup.exporterFolder / stem / (stem + ".json"));
    EXPECT_NE(summary.find("\"file_name\": \"" + name + "\""), std::string::npos) << summary;
    EXPECT_EQ(ReadFile(setup.exporterFolder / stem / "original" / name), SampleContent(name));
  }
  EXPECT_TRUE(stdfs::exists(setup.exporterFolder / "badexport-sheet" / "badexport-sheet.json"));
  EXPECT_FALSE(stdfs::exists(setup.exporterFolder / "badexport-sheet" / "original" / "badexport-sheet.txt"));
  for (const char* name : {"fail-report", "timeout-scan", "cancel-order"}) {
    EXPECT_FALSE(stdfs::exists(setup.exporterFolder / name)) << name;
  }

  // The simulator heard every outcome: sixteen completed exports and one failed one, each task created once.
  std::map<std::string, int> tasksPerFile;
  for (const auto& task : sim->Tasks()) {
    const std::string file = task["file_name"];
    ++tasksPerFile[file];
    const auto& exported = task["export"];
    if (file == "badexport-sheet.txt") {
      EXPECT_EQ(exported["outcome"], "failed");
      EXPECT_NE(exported["failure_message"].get<std::string>().find("File system export failed with error: "),
                std::string::npos);
    } else if (!marked.contains(file)) {
      EXPECT_EQ(exported["outcome"], "completed") << file;
      EXPECT_EQ(task["state"], "completed") << file;
    }
  }
  EXPECT_EQ(tasksPerFile.size(), all.size());
  for (const auto& [file, count] : tasksPerFile) EXPECT_EQ(count, 1) << file;

  auto events = app->EventsStore()->Events();
  ASSERT_TRUE(events) << events.error().Text();
  std::map<std::string, int> byType;
  for (const auto& e : *events) {
    ++byType[e.EventType];
    if (e.EventType == "exporter-success") {
      const auto& files = *std::get<domain::ExporterSuccessEventInfo>(e.Details).Files;
      ASSERT_EQ(files.size(), 2u);
      EXPECT_TRUE(files[0].ends_with(".json"));
      EXPECT_NE(files[1].find("/original/"), std::string::npos);
      EXPECT_EQ(std::get<domain::ExporterSuccessEventInfo>(e.Details).ExporterName, "Default");
      EXPECT_EQ(std::get<domain::ExporterSuccessEventInfo>(e.Details).ProjectName, "Demo project");
    }
    if (e.EventType == "exporter-error") {
      EXPECT_EQ(*std::get<domain::ExporterErrorEventInfo>(e.Details).Files,
                std::vector<std::string>{"badexport-sheet/badexport-sheet.json"});
    }
  }
  EXPECT_EQ(byType["trigger-success"], 20);
  EXPECT_EQ(byType["exporter-success"], 16);
  EXPECT_EQ(byType["exporter-error"], 1);

  app->Stop();
  EXPECT_FALSE(stdfs::exists(setup.triggerFolder / ".nolvo.lock"));
}

// A second build of the services (a repeated sign-in) replaces the first: its agents hand over the folder, and
// the new ones file what is dropped afterwards.
TEST_F(HeadlessAppTest, ASecondInitServicesReplacesTheAgentsOfTheFirst) {
  StartSim();
  StartApp();
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(setup.triggerFolder / ".nolvo.lock"); }));

  auto again = app->InitServices();
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_NE(app->TriggerService(), nullptr);
  // The lock file cannot show the handover, since the first agents had already created it. The
  // trigger's status is polled instead, and the size is checked before front() because front() on
  // an empty list is undefined.
  ASSERT_TRUE(WaitFor([&] {
    auto triggers = app->TriggerService()->GetTriggers(appCtx);
    return triggers && triggers->size() == 1 && triggers->front().Status == domain::StatusType::Running;
  })) << "the new agent did not take the folder";

  DropFile(setup.triggerFolder, "after.pdf");
  // EXPECT rather than ASSERT, so that Stop() and the lock check still run if the file is not
  // filed in time.
  EXPECT_TRUE(WaitFor([&] { return setup.WhereIs("after.pdf") == "completed"; }, 30s));
  app->Stop();
  EXPECT_FALSE(stdfs::exists(setup.triggerFolder / ".nolvo.lock"));
}

// One folder never ends the start: a trigger folder and an exporter folder that are not there wait, say why, and
// come up by themselves once they are there.
TEST_F(HeadlessAppTest, SavedFoldersThatAreGoneAreWaitedForAndComeUpWhenTheyAreBack) {
  StartSim();
  stdfs::remove_all(setup.triggerFolder);
  stdfs::remove_all(setup.exporterFolder);
  StartApp();

  const std::string triggerReason = fmt::format(
      "Trigger '{{{} {}}}' is configured for folder '{}' but that folder does not exist",
      domain::NewEntityIdFrom(nolvo::testing::kDemoProjectId)->String(),
      domain::NewEntityIdFrom(nolvo::testing::kDemoTriggerId)->String(), setup.triggerFolder.string());
  const std::string exporterReason =
      fmt::format("Exporter '{}' is configured for folder '{}' but that folder does not exist",
                  domain::NewEntityIdFrom(nolvo::testing::kDemoExporterId)->String(), setup.exporterFolder.string());
  ASSERT_TRUE(WaitFor([&] { return TriggerStatus() == domain::StatusType::WaitingForFolder; }));
  EXPECT_EQ(app->TriggerService()->GetTriggers(appCtx)->front().StatusReason, triggerReason);
  ASSERT_TRUE(WaitFor([&] { return ExporterStatus() == domain::StatusType::WaitingForFolder; }));
  EXPECT_EQ(app->ExporterService()->GetExporters(appCtx)->front().StatusReason, exporterReason);
  const auto migration = log->WithMessage("Could not create the subfolders of trigger folder '" +
                                          setup.triggerFolder.string() + "'; its trigger waits for it");
  ASSERT_EQ(migration.size(), 1u);
  EXPECT_EQ(migration[0].FieldText("error"),
            fmt::format("mkdir {}/processing: no such file or directory", setup.triggerFolder.string()));
  EXPECT_FALSE(stdfs::exists(setup.triggerFolder)) << "nothing is made in a folder that is away";

  stdfs::create_directories(setup.triggerFolder);
  stdfs::create_directories(setup.exporterFolder);
  ASSERT_TRUE(WaitFor([&] { return TriggerStatus() == domain::StatusType::Running; }));
  DropFile(setup.triggerFolder, "late.pdf");
  ASSERT_TRUE(WaitFor([&] { return setup.WhereIs("late.pdf") == "completed"; }, 30s));
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(setup.exporterFolder / "late" / "original" / "late.pdf"); }, 30s));
  EXPECT_EQ(ExporterStatus(), domain::StatusType::Running);
  app->Stop();
}

// Shares for the trigger and the exporter folders: each folder is the root of a mount of the project's test file
// system over a backing folder beside it, where files are dropped as on the server's side.
class HeadlessAppShareTest : public HeadlessAppTest {
 protected:
  void MountShares() {
    for (const auto& [mountPoint, share] : {std::pair{setup.triggerFolder, &triggerShare},
                                            std::pair{setup.exporterFolder, &exporterShare}}) {
      const stdfs::path backing = mountPoint.string() + "-backing";
      stdfs::create_directories(backing);
      stdfs::create_directories(mountPoint);
      *share = std::make_unique<nolvo::testing::TestShare>(backing, mountPoint, dir.path());
      if (!(*share)->Mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";
    }
  }
  stdfs::path Backing(const stdfs::path& mountPoint) const { return mountPoint.string() + "-backing"; }
  std::string WhereIsOnTheShare(const std::string& name) const {
    DemoSetup server = setup;
    server.triggerFolder = Backing(setup.triggerFolder);
    return server.WhereIs(name);
  }
  static bool Empty(const stdfs::path& folder) { return stdfs::is_empty(folder); }

  std::unique_ptr<nolvo::testing::TestShare> triggerShare, exporterShare;
};

TEST_F(HeadlessAppShareTest, ADeadShareAtTheStartIsWaitedForAndComesUpWhenItIsBack) {
  StartSim();
  MountShares();
  if (HasFatalFailure() || IsSkipped()) return;
  triggerShare->Drop();
  StartApp();

  ASSERT_TRUE(WaitFor([&] { return TriggerStatus() == domain::StatusType::WaitingForFolder; }));
  const std::string reason = app->TriggerService()->GetTriggers(appCtx)->front().StatusReason;
  EXPECT_NE(reason.find("transport endpoint is not connected"), std::string::npos) << reason;
  ASSERT_TRUE(WaitFor([&] { return ExporterStatus() == domain::StatusType::Running; })) << "the other folder works";

  ASSERT_TRUE(triggerShare->Mount());
  ASSERT_TRUE(WaitFor([&] { return TriggerStatus() == domain::StatusType::Running; }));
  DropFile(Backing(setup.triggerFolder), "back.pdf");
  ASSERT_TRUE(WaitFor([&] { return WhereIsOnTheShare("back.pdf") == "completed"; }, 30s));
  ASSERT_TRUE(WaitFor(
      [&] { return stdfs::exists(Backing(setup.exporterFolder) / "back" / "original" / "back.pdf"); }, 30s));
  app->Stop();
}

// A share unmounted lazily leaves its bare mount point: nothing is written there, the files whose tasks end
// meanwhile stay in progress, and everything is filed and exported after the share is mounted again.
TEST_F(HeadlessAppShareTest, ALazilyUnmountedShareIsNeverTakenForTheShare) {
  StartSim();
  MountShares();
  if (HasFatalFailure() || IsSkipped()) return;
  ASSERT_FALSE(sim->Call("PUT", "/_sim/timing", {{"queued_ms", 600000}}).is_null());  // tasks wait
  StartApp();
  ASSERT_TRUE(WaitFor([&] { return TriggerStatus() == domain::StatusType::Running; }));
  DropFile(Backing(setup.triggerFolder), "before.pdf");
  ASSERT_TRUE(WaitFor([&] { return WhereIsOnTheShare("before.pdf") == "processing"; }, 30s));

  triggerShare->UnmountLazily();
  exporterShare->UnmountLazily();
  ASSERT_TRUE(WaitFor([&] { return TriggerStatus() == domain::StatusType::WaitingForFolder; }));
  ASSERT_TRUE(WaitFor([&] { return ExporterStatus() == domain::StatusType::WaitingForFolder; }));
  EXPECT_EQ(app->TriggerService()->GetTriggers(appCtx)->front().StatusReason,
            "the folder '" + setup.triggerFolder.string() + "' is not mounted: only its bare mount point is there");
  // Files dropped and tasks ending while the share is away.
  DropFile(Backing(setup.triggerFolder), "meanwhile.pdf");
  ASSERT_FALSE(sim->Call("PUT", "/_sim/timing", {{"queued_ms", 0}, {"running_ms", 0}}).is_null());
  ASSERT_TRUE(WaitFor([&] { return ExportOutcomes() == 0 && sim->Tasks().size() == 1 &&
                                   sim->Tasks()[0]["state"] != "queued" && sim->Tasks()[0]["state"] != "running"; },
                      30s));
  std::this_thread::sleep_for(500ms);  // many cycles of the monitor, the export cycle and the lock refresh
  EXPECT_TRUE(Empty(setup.triggerFolder)) << "nothing is written into the bare mount point";
  EXPECT_TRUE(Empty(setup.exporterFolder)) << "nothing is exported into the bare mount point";
  EXPECT_EQ(WhereIsOnTheShare("before.pdf"), "processing") << "its task ended while the folder was away";
  EXPECT_FALSE(log->Contains("File '" + (setup.triggerFolder / "processing" / "before.pdf").string() +
                             "' is not in the /processing folder. It cannot be moved to a completion subfolder."));
  EXPECT_EQ(log->WithMessage("Trigger folder '" + setup.triggerFolder.string() +
                             "' is away (the folder '" + setup.triggerFolder.string() +
                             "' is not mounted: only its bare mount point is there); nothing is done in it until it "
                             "is back")
                .size(),
            1u);

  ASSERT_TRUE(triggerShare->Mount());
  ASSERT_TRUE(exporterShare->Mount());
  ASSERT_TRUE(WaitFor([&] { return WhereIsOnTheShare("before.pdf") == "completed" &&
                                   WhereIsOnTheShare("meanwhile.pdf") == "completed"; },
                      30s));
  for (const char* name : {"before", "meanwhile"}) {
    ASSERT_TRUE(WaitFor([&] {
      return stdfs::exists(Backing(setup.exporterFolder) / name / "original" / (std::string(name) + ".pdf"));
    }, 30s)) << name;
  }
  EXPECT_EQ(TriggerStatus(), domain::StatusType::Running);
  EXPECT_EQ(ExporterStatus(), domain::StatusType::Running);
  app->Stop();
}

TEST_F(HeadlessAppTest, ARestartFollowsTheFilesThatWereInProcessing) {
  StartSim();
  // Tasks stay queued until the test lets them go on.
  ASSERT_FALSE(sim->Call("PUT", "/_sim/timing", {{"queued_ms", 600000}}).is_null());
  StartApp();
  const std::vector<std::string> names = {"a.pdf", "b.txt", "c.pdf", "d.txt", "e.pdf"};
  for (const auto& name : names) DropFile(setup.triggerFolder, name);
  // With a queue time of 600000 ms, ten minutes, no task can finish within this 30-second wait, so
  // all five files must come to rest in "processing".
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& n : names) {
      if (setup.WhereIs(n) != "processing") return false;
    }
    return true;
  }, 30s));

  app->Stop();
  EXPECT_FALSE(stdfs::exists(setup.triggerFolder / ".nolvo.lock"));
  // The next app shares no objects with this one except the context and the log; what it knows of
  // the five files has to come from the disk and the service.
  app.reset();  // the process ends here

  ASSERT_FALSE(sim->Call("PUT", "/_sim/timing", {{"queued_ms", 0}, {"running_ms", 0}}).is_null());
  StartApp();
  // All five files are normal ones, so each must bring an export outcome as well as be filed.
  ASSERT_TRUE(WaitFor([&] { return AllFiled(names) && ExportOutcomes() == 5; }, 60s));
  for (const auto& name : names) {
    EXPECT_EQ(setup.WhereIs(name), "completed");
    const std::string stem = name.substr(0, name.rfind('.'));
    EXPECT_EQ(ReadFile(setup.exporterFolder / stem / "original" / name), SampleContent(name));
  }
  EXPECT_EQ(sim->Tasks().size(), names.size());  // nothing was uploaded twice
}

// Dates the task of the file's record back to 2020, as a record of years ago.
Status MadeOld(persistence::SqliteClient& client, const std::string& file) {
  return client.Write([&](persistence::Connection& conn) -> Status {
    auto stmt = conn.Prepare("UPDATE files_state SET task_created_at = '2020-03-01 10:00:00+00:00' WHERE file = ?");
    if (!stmt) return Fail(stmt.error());
    stmt->Bind(1, file);
    return stmt->Run();
  });
}

// The records an earlier release left: it recorded each file where it was filed, so a finished file kept by the
// user kept its record for ever. The first start removes the old ones; a filed file needs no record.
TEST_F(HeadlessAppTest, TheFirstStartRemovesOldFinishedRecordsOfFiledFiles) {
  StartSim();
  const domain::TriggerId trigger = domain::NewTriggerIdFrom(nolvo::testing::kDemoProjectId,
                                                             nolvo::testing::kDemoTriggerId).value();
  struct Old {
    std::string path;
    const char* state;
    bool old;
  };
  const auto in = [&](const char* sub, const char* name) { return (setup.triggerFolder / sub / name).string(); };
  const std::vector<Old> records = {
      {in("completed", "old-report.pdf"), "completed", true},
      {in("failed", "old-scan.pdf"), "failed", true},
      {in("canceled", "old-memo.pdf"), "cancelled", true},
      {in("completed", "recent.pdf"), "completed", false},
  };
  for (const char* sub : {"processing", "completed", "failed", "canceled", "timed-out"}) {
    stdfs::create_directories(setup.triggerFolder / sub);
  }
  {
    persistence::SqliteClient client((setup.configDir / kDatabaseFileName).string(), logging::Logger(log));
    ASSERT_TRUE(client.Connect());
    persistence::FileTaskStateStore store(client, logging::Logger(log));
    for (const auto& r : records) {
      nolvo::testing::WriteFile(r.path, SampleContent(stdfs::path(r.path).filename().string()));
      ASSERT_TRUE(store.AddPending(r.path, trigger));
      ASSERT_TRUE(store.SetRunningState(r.path, domain::EntityId::NewRandom()));
      ASSERT_TRUE(store.SetState(r.path, r.state, ""));
      if (r.old) {
        ASSERT_TRUE(MadeOld(client, r.path));
      }
    }
  }

  HeadlessAppOptions options = FastOptions();
  options.fileTaskStates.cleanupInterval = 100ms;
  StartApp(options);
  // The files of the records; a read that meets the test's own write to the database is tried again.
  const auto recorded = [&] {
    std::set<std::string> files;
    auto all = app->FileTaskStateStore()->GetAll();
    if (!all) return std::set<std::string>{"<unreadable: " + all.error().Text() + ">"};
    for (const auto& r : *all) files.insert(r.File);
    return files;
  };
  const std::set<std::string> kept = {in("completed", "recent.pdf")};
  EXPECT_TRUE(WaitFor([&] { return recorded() == kept; }, 30s)) << fmt::format("{}", recorded());
  // A filed file is not uploaded again without its record: a file dropped after the clean-up is the only task.
  DropFile(setup.triggerFolder, "fresh.pdf");
  ASSERT_TRUE(WaitFor([&] { return setup.WhereIs("fresh.pdf") == "completed"; }, 30s));
  ASSERT_EQ(sim->Tasks().size(), 1u);
  EXPECT_EQ(sim->Tasks()[0]["file_name"], "fresh.pdf");
  for (const auto& r : records) EXPECT_TRUE(stdfs::exists(r.path)) << r.path;

  // The clean-up comes again while the agent runs: a record that has grown old since goes at a later pass.
  // The agent may be writing at the same moment: the connection and the write are tried until the database is
  // free.
  persistence::SqliteClient other((setup.configDir / kDatabaseFileName).string(), logging::Logger(log));
  ASSERT_TRUE(WaitFor([&] { return other.Connect().has_value(); }));
  ASSERT_TRUE(WaitFor([&] { return MadeOld(other, in("completed", "recent.pdf")).has_value(); }));
  EXPECT_TRUE(WaitFor([&] { return recorded() == std::set<std::string>{in("completed", "fresh.pdf")}; }, 30s))
      << fmt::format("{}", recorded());
  app->Stop();
}

TEST_F(HeadlessAppTest, EveryFileReachesItsOutcomeUnderFaults) {
  StartSim({"--step-ms", "100", "--token-lifetime", "61"});
  StartApp();
  // The faults begin once the agent runs: a fifth of all answers 503, some connections dropped, and the token
  // endpoint failing now and then.
  const nlohmann::json plan = {
      {"seed", 7},
      {"rules",
       {{{"endpoint", "*"}, {"status", {{"503", 0.2}}}, {"drop", 0.05}},
        {{"endpoint", "token"}, {"status", {{"503", 0.3}}}}}}};
  // In `plan`, nlohmann::json turns a braced list of string-keyed pairs into an object and other
  // lists into an array. So "rules" is an array of two objects, and each "status" is an object
  // such as {"503": 0.2}; a changed pair of braces changes the shape.
  ASSERT_FALSE(sim->Call("PUT", "/_sim/faults", plan).is_null());

  std::vector<std::string> names;
  for (int i = 1; i <= 16; ++i) names.push_back(fmt::format("scan-{:02}.pdf", i));
  const std::map<std::string, std::string> marked = {{"fail-1.pdf", "failed"},
                                                     {"timeout-1.txt", "timed-out"},
                                                     {"cancel-1.pdf", "canceled"},
                                                     {"badexport-1.txt", "failed"}};
  for (const auto& [name, folder] : marked) names.push_back(name);
  for (const auto& name : names) DropFile(setup.triggerFolder, name);

  ASSERT_TRUE(WaitFor([&] { return AllFiled(names) && ExportOutcomes() == 17; }, 120s));
  std::map<std::string, int> tasksPerFile;
  for (const auto& task : sim->Tasks()) ++tasksPerFile[task["file_name"].get<std::string>()];
  int duplicates = 0;
  // Each name has at least one task, so a file adds only its surplus: three tasks for one file add
  // 2.
  for (const auto& [file, count] : tasksPerFile) duplicates += count - 1;
  const auto stats = sim->Stats();
  // Printed and recorded before the checks, so the figures are there for a failed run too.
  std::cout << "[ faults   ] answers faulted: " << stats["faults"].dump() << "\n"
            << "[ faults   ] duplicate tasks: " << duplicates << "\n";
  RecordProperty("duplicate_tasks", duplicates);

  EXPECT_EQ(tasksPerFile.size(), names.size());  // no file lost
  EXPECT_EQ(duplicates, 0);
  for (const auto& name : names) {
    const auto it = marked.find(name);
    // The expected folder is "completed" unless the name is in `marked`. WhereIs() stops at its
    // first match and would miss a second copy, which is why the copies are counted separately.
    EXPECT_EQ(setup.WhereIs(name), it == marked.end() ? "completed" : it->second) << name;
    // Each file is in exactly one place.
    int copies = 0;
    // The empty name stands for the trigger folder itself, and each exists() adds 0 or 1 to the
    // count.
    for (const char* sub : {"", "processing", "completed", "failed", "canceled", "timed-out"}) {
      copies += stdfs::exists(setup.triggerFolder / sub / name);
    }
    EXPECT_EQ(copies, 1) << name;
  }
  ASSERT_FALSE(sim->Call("DELETE", "/_sim/faults").is_null());
}

}  // namespace
}  // namespace nolvo::app

namespace nolvo::app {
namespace {

// Exports whose downloads take seconds, interrupted by the agent's own stops and switches: every export the
// agent began still ends at the service, once, with its files whole and no temporary file left.
class InterruptedExportTest : public HeadlessAppTest {
 protected:
  // The simulator's fault plan: one rule, or none.
  void Fault(const nlohmann::json& rule) {
    if (rule.is_null()) {
      ASSERT_FALSE(sim->Call("DELETE", "/_sim/faults").is_null());
      return;
    }
    ASSERT_FALSE(sim->Call("PUT", "/_sim/faults", {{"seed", 1}, {"rules", {rule}}}).is_null());
  }
  void SlowDownloads(bool slow, int ms = 1500) {
    Fault(slow ? nlohmann::json{{"endpoint", "files"}, {"delay_ms", ms}, {"delay_share", 1.0}} : nlohmann::json());
  }
  // How many requests the simulator has had at an endpoint.
  int Requests(const std::string& endpoint) { return sim->Stats()["requests"].value(endpoint, 0); }
  // The tasks whose export the agent started and has not reported yet.
  int HeldByTheService() {
    return static_cast<int>(sim->Call("GET", "/_sim/tasks?state=pending:complete_client_action")["tasks"].size());
  }
  bool AllEnded(std::size_t tasks) {
    const auto all = sim->Tasks();
    if (all.size() != tasks) return false;
    for (const auto& task : all) {
      if (task["state"] != "completed" && task["state"] != "failed") return false;
    }
    return true;
  }
  std::map<std::string, int> ExportEventsPerTask() {
    std::map<std::string, int> per;
    auto events = app->EventsStore()->Events();
    EXPECT_TRUE(events);
    for (const auto& e : events.value_or(std::vector<domain::Event>{})) {
      if (e.EventType == "exporter-success")
        ++per[std::get<domain::ExporterSuccessEventInfo>(e.Details).TaskId.String()];
      if (e.EventType == "exporter-error") ++per[std::get<domain::ExporterErrorEventInfo>(e.Details).TaskId.String()];
    }
    return per;
  }
  // The test's one task ended failed at the service with a message that says `why`, and one event.
  void ExpectTheOneTaskFailedSaying(const std::string& why) {
    ASSERT_TRUE(WaitFor([&] { return AllEnded(1); }, 30s));
    const auto task = sim->Tasks()[0];
    EXPECT_EQ(task["state"], "failed");
    EXPECT_NE(task["export"]["failure_message"].get<std::string>().find(why), std::string::npos) << task["export"];
    EXPECT_EQ(ExportEventsPerTask()[task["id_short"].get<std::string>()], 1);
  }
  void ExpectEveryExportCompletedOnce(const std::vector<std::string>& names) {
    for (const auto& task : sim->Tasks()) {
      EXPECT_EQ(task["state"], "completed") << task["file_name"];
      EXPECT_EQ(task["export"]["outcome"], "completed") << task["file_name"];
      EXPECT_EQ(ExportEventsPerTask()[task["id_short"].get<std::string>()], 1) << task["file_name"];
    }
    for (const auto& name : names) {
      const std::string stem = name.substr(0, name.rfind('.'));
      EXPECT_EQ(ReadFile(setup.exporterFolder / stem / "original" / name), SampleContent(name));
    }
    for (const auto& entry : stdfs::recursive_directory_iterator(setup.exporterFolder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".nolvo-")) << entry.path();
    }
  }
};

TEST_F(InterruptedExportTest, AStopDuringTheDownloadsIsFinishedByTheNextStart) {
  StartSim();
  SlowDownloads(true);
  StartApp();
  const std::vector<std::string> names = {"a.pdf", "b.txt", "c.pdf"};
  for (const auto& name : names) DropFile(setup.triggerFolder, name);
  ASSERT_TRUE(WaitFor([&] { return HeldByTheService() > 0; }, 30s));
  app->Stop();
  app.reset();  // the process ends here, its downloads under way

  SlowDownloads(false);
  StartApp();
  ASSERT_TRUE(WaitFor([&] { return AllEnded(names.size()); }, 60s));
  ExpectEveryExportCompletedOnce(names);
  EXPECT_TRUE(log->Contains("Resuming 1 unfinished exports") || log->Contains("Resuming 2 unfinished exports") ||
              log->Contains("Resuming 3 unfinished exports"))
      << log->AllText();
}

TEST_F(InterruptedExportTest, AnExporterSwitchedOffDuringItsExportsFinishesThemWhenSwitchedOn) {
  StartSim();
  SlowDownloads(true);
  StartApp();
  const std::vector<std::string> names = {"d.pdf", "e.txt"};
  for (const auto& name : names) DropFile(setup.triggerFolder, name);
  ASSERT_TRUE(WaitFor([&] { return HeldByTheService() > 0; }, 30s));

  auto exporter = app->ExporterService()->GetExporter(appCtx, *domain::NewExporterIdFrom(
                                                                  nolvo::testing::kDemoProjectId,
                                                                  nolvo::testing::kDemoExporterId));
  ASSERT_TRUE(exporter);
  exporter->Enabled = false;
  ASSERT_TRUE(app->ExporterService()->SaveExporter(appCtx, *exporter));
  // Off: the exports wait, held by the service, and nothing is reported.
  EXPECT_FALSE(WaitFor([&] { return AllEnded(names.size()); }, 3s));
  EXPECT_GT(HeldByTheService(), 0);

  SlowDownloads(false);
  exporter->Enabled = true;
  ASSERT_TRUE(app->ExporterService()->SaveExporter(appCtx, *exporter));
  ASSERT_TRUE(WaitFor([&] { return AllEnded(names.size()); }, 60s));
  ExpectEveryExportCompletedOnce(names);
}

TEST_F(InterruptedExportTest, AnExporterRemovedAtTheServiceReportsItsExportsFailedAndSaysWhy) {
  StartSim();
  SlowDownloads(true, 30000);  // longer than the projects cache holds its list
  StartApp();
  DropFile(setup.triggerFolder, "f.pdf");
  ASSERT_TRUE(WaitFor([&] { return HeldByTheService() == 1; }, 30s));

  nlohmann::json projects = sim->Call("GET", "/_sim/projects");
  for (auto& project : projects["projects"]) project["exporters"] = nlohmann::json::array();
  ASSERT_FALSE(sim->Call("PUT", "/_sim/projects", projects).is_null());
  // The service's list is looked at again within the projects cache's ten seconds.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto exporters = app->ExporterService()->GetExporters(appCtx);
        return exporters && exporters->empty();
      },
      30s));
  ExpectTheOneTaskFailedSaying("the exporter is no longer offered by the service");
}

// An agent started again finds in its journal the exports of an exporter whose binding was deleted while it was
// away: it reports them failed instead of leaving them with the service.
TEST_F(InterruptedExportTest, ExportsOfAnExporterWhoseBindingWasDeletedAreReportedAtTheNextStart) {
  StartSim();
  SlowDownloads(true);
  StartApp();
  DropFile(setup.triggerFolder, "g.pdf");
  ASSERT_TRUE(WaitFor([&] { return HeldByTheService() == 1; }, 30s));
  app->Stop();
  app.reset();

  nolvo::testing::WriteFile(setup.configDir / "exporter-folders.yaml", "folders: []\n");
  SlowDownloads(false);
  StartApp();
  ExpectTheOneTaskFailedSaying("no folder is bound to the exporter any more");
}

// The service turns the completion down twice (busy), and the agent stops in between: the report is sent again,
// by the agent that wrote the files and by the next one, until the service takes it, and the export ends once.
TEST_F(InterruptedExportTest, AReportTheServiceTurnsDownIsSentAgainAcrossARestartUntilItIsTaken) {
  StartSim();
  Fault({{"endpoint", "tasks.complete_export"}, {"fail_next", 2}, {"fail_next_status", 503}});
  StartApp();
  DropFile(setup.triggerFolder, "h.pdf");
  ASSERT_TRUE(WaitFor([&] { return Requests("tasks.complete_export") >= 1; }, 30s));
  app->Stop();
  app.reset();

  StartApp();
  ASSERT_TRUE(WaitFor([&] { return AllEnded(1); }, 60s));
  EXPECT_EQ(Requests("tasks.complete_export"), 3);
  ExpectEveryExportCompletedOnce({"h.pdf"});
}

// A stop that comes while the service is answering a start lets that answer arrive (it is recorded, and the
// next start writes the files), instead of giving it up and having to report the export failed.
TEST_F(InterruptedExportTest, AStopWhileAStartIsAnsweredKeepsTheAnswer) {
  StartSim();
  Fault({{"endpoint", "tasks.start_export"}, {"delay_ms", 400}, {"delay_share", 1.0}});
  StartApp();
  DropFile(setup.triggerFolder, "i.pdf");
  ASSERT_TRUE(WaitFor([&] { return Requests("tasks.start_export") >= 1; }, 30s));
  app->Stop();
  app.reset();

  Fault(nullptr);
  StartApp();
  ASSERT_TRUE(WaitFor([&] { return AllEnded(1); }, 60s));
  EXPECT_EQ(Requests("tasks.start_export"), 1) << "the start was not sent again";
  ExpectEveryExportCompletedOnce({"i.pdf"});
}

}  // namespace
}  // namespace nolvo::app
