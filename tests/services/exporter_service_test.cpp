/*
 * Tests ExporterService against fakes for the project list, the binding store and the export
 * client, with an agent pool that writes into folders of a temporary directory. A save passes
 * through the service to the store and the pool, and the agent then exports the tasks offered to
 * the fake client. The tests observe the result through the service's records, the log and the
 * files that appear, and they poll for the files because agents work on the shared scheduler. The
 * last test builds further services on the same store and pool, this time with a configuration
 * folder that must stay untouched.
 */
#include "services/exporter_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "exporters/export_fakes.h"
#include "logging/memory_core.h"
#include "service_fakes.h"
#include "support/test_scheduler.h"
#include "support/test_support.h"

namespace nolvo::services {
namespace {

using domain::EntityId;
using domain::StatusType;
using namespace nolvo::services::testing;
using namespace nolvo::exporters::testing;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
namespace stdfs = std::filesystem;

// Each test starts with one project that offers two exporters, ledger and archive. Neither is
// bound until the test seeds the store, as if saved earlier, or calls SaveExporter.
class ExporterServiceTest : public ::testing::Test {
 protected:
  ExporterServiceTest() {
    project.ID = EntityId::NewRandom().String();
    project.Name = "Accounts";
    ledger = {*domain::NewExporterIdFrom(project.ID, EntityId::NewRandom().String()), "Ledger"};
    archive = {*domain::NewExporterIdFrom(project.ID, EntityId::NewRandom().String()), "Archive"};
    project.Exporters = std::vector<domain::ExporterSettings>{ledger, archive};
    // A test that changes `project` later has to call Set again to publish the change.
    projects.Set({project});
  }
  // The body runs before any member is destroyed, so the context is cancelled while the pool and
  // the fakes still exist.
  ~ExporterServiceTest() override { appCtx.Cancel(); }

  domain::Exporter Binding(const domain::ExporterSettings& settings, std::string folder, bool enabled = true) {
    domain::Exporter e;
    e.ID = settings.ID;
    e.Name = settings.Name;
    e.Folder = std::move(folder);
    e.Enabled = enabled;
    return e;
  }
  // A failed lookup is recorded as a test failure and yields a default exporter, so the caller's
  // own checks can still run.
  domain::Exporter Get(const domain::ExporterId& id) {
    auto e = service.GetExporter(appCtx, id);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : domain::Exporter{};
  }
  std::string MakeFolder(const std::string& name) {
    stdfs::create_directories(dir / name);
    return (dir / name).string();
  }
  // The origin is added before the task is offered, since a running agent may pick the task up as
  // soon as it is offered.
  EntityId OfferTask(const std::string& fileName) {
    const EntityId id = EntityId::NewRandom();
    origins->Add(id);
    client->Offer(id, project.ID, OneDocument({ContentFile("", fileName, "data")}));
    return id;
  }

  // Members are destroyed in reverse order, so the service goes first, then the pool, then what
  // they were built from. Keep anything the agents use above `pool`.
  TempDir dir;
  domain::Project project;
  domain::ExporterSettings ledger, archive;
  Context appCtx = Context::WithCancel(Context::Background());
  std::shared_ptr<logging::MemoryCore> log = std::make_shared<logging::MemoryCore>();
  FakeProjects projects;
  FakeExporterStore store;
  std::shared_ptr<FakeExportClient> client = std::make_shared<FakeExportClient>();
  std::shared_ptr<FakeOrigins> origins = std::make_shared<FakeOrigins>();
  FakeExportMediators deps{client, nullptr, origins};  // outlives the agents too
  EventLog window;  // outlives the agents, which report their last status as they end
  exporters::ExportCycle cycle{nolvo::testing::SharedScheduler(), deps.calls, Context::Background(),
                               std::chrono::milliseconds(5)};
  // The pool and the service write to the same log, so a test can search it for lines of either.
  exporters::AgentPool pool{{cycle, deps.calls, deps.records}, nullptr, logging::Logger(log)};
  ExporterService service{{projects, store, pool}, logging::Logger(log)};
};

TEST_F(ExporterServiceTest, AnUnboundExporterIsListedDisabledWithoutFolder) {
  const std::string folder = MakeFolder("out");
  domain::Exporter saved = Binding(ledger, folder, /*enabled=*/false);
  saved.ExportAllTasks = true;
  // With no name in the binding, the exporter must show the project's name for it, "Ledger". A
  // name in the binding wins, as the next test shows.
  saved.Name = "";
  store.Seed(saved);
  auto list = service.GetExporters(appCtx);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 2u);
  const domain::Exporter unbound = Get(archive.ID);
  EXPECT_EQ(unbound.Name, "Archive");
  EXPECT_EQ(unbound.ProjectName, "Accounts");
  // Nothing of ledger's binding may leak into archive, which has none: its flags are off and its
  // folder is empty.
  EXPECT_FALSE(unbound.Enabled);
  EXPECT_FALSE(unbound.ExportAllTasks);
  EXPECT_EQ(unbound.Folder, "");
  EXPECT_EQ(unbound.Status, StatusType::Idle);
  const domain::Exporter bound = Get(ledger.ID);
  EXPECT_EQ(bound.Name, "Ledger");
  EXPECT_TRUE(bound.ExportAllTasks);
  EXPECT_EQ(bound.Folder, folder);

  auto missing = service.GetExporter(appCtx, {EntityId::NewRandom(), EntityId::NewRandom()});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrExporterNotFound));
  EXPECT_EQ(missing.error().Text(), "Exporter not found");
}

TEST_F(ExporterServiceTest, SavingAnEnabledExporterStartsItsAgentAndTellsTheWindow) {
  // The sink is attached before the save, so that the first status the new agent reports is seen.
  service.SetAppContext(window.Sink());
  const std::string folder = MakeFolder("out");
  domain::Exporter binding = Binding(ledger, folder);
  binding.Name = "My ledger";
  ASSERT_TRUE(service.SaveExporter(appCtx, binding));

  // Checked without waiting: the agent must count as running by the time SaveExporter returns.
  EXPECT_EQ(Get(ledger.ID).Status, StatusType::Running);
  EXPECT_EQ(Get(ledger.ID).Name, "My ledger");  // lives in memory until the next start
  ASSERT_FALSE(window.Names().empty());
  // Exporters announce their changes under the same event name as triggers.
  EXPECT_EQ(window.Names().front(), "triggersUpdated");
  const auto saved = store.Find(ledger.ID);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Enabled);
  EXPECT_EQ(saved->Folder, folder);

  OfferTask("result.json");
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(stdfs::path(folder) / "result.json"); }));
}

TEST_F(ExporterServiceTest, SavingFailsForABadFolderOrAnUnknownExporter) {
  struct Case {
    std::string name;
    domain::Exporter exporter;
    std::string error;
  };
  const std::string missing = (dir / "missing").string();
  // Each text must match exactly. The empty folder is reported with the full ID, the missing one
  // with the ExporterId part alone.
  const std::vector<Case> cases = {
      {"empty folder", Binding(ledger, ""),
       fmt::format("Exporter '{}' does not have a folder set", ledger.ID.String())},
      {"missing folder", Binding(ledger, missing),
       fmt::format("Exporter '{}' is configured for folder '{}' but that folder does not exist",
                   ledger.ID.ExporterId.String(), missing)},
      {"unknown exporter", Binding({{EntityId::NewRandom(), EntityId::NewRandom()}, "x"}, MakeFolder("x")),
       "Exporter not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = service.SaveExporter(appCtx, c.exporter);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), c.error);
  }
  // None of the refused saves may have started an agent for the ledger.
  EXPECT_EQ(Get(ledger.ID).Status, StatusType::Idle);
}

TEST_F(ExporterServiceTest, ANewFolderMovesTheExportsToIt) {
  const std::string first = MakeFolder("first");
  const std::string second = MakeFolder("second");
  ASSERT_TRUE(service.SaveExporter(appCtx, Binding(ledger, first)));
  OfferTask("one.json");
  // Waiting for the first file proves that the agent was at work in the old folder before the
  // move.
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(stdfs::path(first) / "one.json"); }));

  ASSERT_TRUE(service.SaveExporter(appCtx, Binding(ledger, second)));
  // Both lines are expected to name the new folder, the one about the stop included.
  EXPECT_TRUE(log->Contains("Stopped agent exporting to folder " + second));
  EXPECT_TRUE(log->Contains("Starting agent exporting to folder " + second));
  OfferTask("two.json");
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(stdfs::path(second) / "two.json"); }));
  // Looked at only after two.json has arrived in the second folder, so its absence here is not
  // just a matter of timing.
  EXPECT_FALSE(stdfs::exists(stdfs::path(first) / "two.json"));
  EXPECT_EQ(Get(ledger.ID).Status, StatusType::Running);
}

TEST_F(ExporterServiceTest, DisablingStopsTheAgentAndRemovalAtTheServiceForgetsTheExporter) {
  const std::string folder = MakeFolder("out");
  ASSERT_TRUE(service.SaveExporter(appCtx, Binding(ledger, folder)));
  ASSERT_TRUE(service.SaveExporter(appCtx, Binding(ledger, folder, /*enabled=*/false)));
  EXPECT_EQ(Get(ledger.ID).Status, StatusType::Idle);
  ASSERT_TRUE(service.SaveExporter(appCtx, Binding(archive, "", /*enabled=*/false)));  // never had an agent

  // The project now offers no exporters, which the service learns at the next GetExporters.
  project.Exporters = std::vector<domain::ExporterSettings>{};
  projects.Set({project});
  auto list = service.GetExporters(appCtx);
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());
  OfferTask("late.json");
  const int calls = client->ListCalls();
  // Here running out of time is the success: the number of list calls must not grow for 50 ms,
  // even with a new task on offer.
  EXPECT_FALSE(WaitFor([&] { return client->ListCalls() > calls; }, std::chrono::milliseconds(50)));
}

TEST_F(ExporterServiceTest, ConcurrentSavesAndRunningAgentsShareTheRecordSafely) {
  const std::string a = MakeFolder("a");
  const std::string b = MakeFolder("b");
  ASSERT_TRUE(service.SaveExporter(appCtx, Binding(ledger, a)));
  std::atomic<bool> done = false;
  // The reader's results are ignored; it is there to read the records while the loop changes them
  // and the agents report to them.
  std::thread reader([&] {
    while (!done) (void)service.GetExporters(appCtx);
  });
  for (int i = 0; i < 20; ++i) {
    // The folder changes at every save: the agent starts in a, round 0 moves it to b, round 1 back
    // to a. Round 19 is odd, so the last save leaves it in a, as the final check expects.
    // ExportAllTasks is on in rounds 0, 3, 6 and so on, which mixes both settings with both
    // folders.
    domain::Exporter e = Binding(ledger, i % 2 ? a : b);
    e.ExportAllTasks = i % 3 == 0;
    ASSERT_TRUE(service.SaveExporter(appCtx, e));
    OfferTask("f" + std::to_string(i) + ".json");
  }
  done = true;
  reader.join();
  EXPECT_EQ(Get(ledger.ID).Folder, a);
}

}  // namespace
}  // namespace nolvo::services

namespace nolvo::services {
namespace {

// An exporter folder that contains the configuration folder would let an export replace the credentials file.
TEST_F(ExporterServiceTest, AFolderThatMeetsTheConfigurationFolderIsNeverExportedInto) {
  const std::string home = MakeFolder("home");
  const std::string config = MakeFolder("home/.nolvo/file-system-agent");
  nolvo::testing::WriteFile(stdfs::path(config) / "contexts.yaml", "secret");
  // Taken relative to `home`, this file name is the path of contexts.yaml, so an export into
  // `home` would put "data" where "secret" stands.
  OfferTask(".nolvo/file-system-agent/contexts.yaml");

  // Unlike the fixture's own service, this one is told the configuration folder, as the fourth of
  // its dependencies.
  ExporterService guarded{{projects, store, pool, config}, logging::Logger(log)};
  // `home` contains the configuration folder and `config` is that folder. The reason in the
  // message differs between them, so only the parts around it are compared.
  for (const std::string& folder : {home, config}) {
    auto saved = guarded.SaveExporter(appCtx, Binding(ledger, folder));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().Text().find("cannot be used: it"), std::string::npos) << saved.error().Text();
    EXPECT_NE(saved.error().Text().find("the agent's configuration folder '" + config + "'"), std::string::npos);
  }
  // The refusal has to come before the store is touched.
  EXPECT_EQ(store.Writes(), 0);

  // Saved by other means, it does not start.
  store.Seed(Binding(ledger, home));
  ExporterService fromFile{{projects, store, pool, config}, logging::Logger(log)};
  // Listing still succeeds: a binding that may not start is reported in the log, not as an error
  // of the call.
  ASSERT_TRUE(fromFile.GetExporters(appCtx));
  EXPECT_TRUE(log->Contains(
      fmt::format("The saved binding of the exporter 'Ledger' is not started: The folder '{}' of the exporter "
                  "'Ledger' cannot be used: it contains the agent's configuration folder '{}', which holds the "
                  "agent's credentials and database. Choose another folder.",
                  home, config)));
  EXPECT_FALSE(log->Contains("Starting agent exporting to folder " + home));
  EXPECT_EQ(nolvo::testing::ReadFile(stdfs::path(config) / "contexts.yaml"), "secret");
}

}  // namespace
}  // namespace nolvo::services
