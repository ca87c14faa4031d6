/*
 * Tests TriggerService with fakes for the projects, the binding store and the agents'
 * dependencies, while the pool's agents work on folders in a temporary directory. A listing joins
 * the triggers the project offers with the stored bindings and starts the enabled ones; a save
 * checks the binding, stores it and then starts, moves or stops the agent. The tests follow an
 * agent through its status, its lock file, the subfolders and the log. What the agent does on the
 * scheduler is polled for, while what a save must have finished is checked at once. The last tests
 * add a configuration folder that no trigger may touch.
 */
#include "services/trigger_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "logging/memory_core.h"
#include "service_fakes.h"
#include "support/test_scheduler.h"
#include "support/test_support.h"
#include "triggers/fakes.h"

namespace nolvo::services {
namespace {

using domain::EntityId;
using domain::StatusType;
using namespace nolvo::services::testing;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
namespace stdfs = std::filesystem;

// Shortens the agents' intervals so that what the tests wait for happens within milliseconds;
// options not set here keep their defaults.
triggers::AgentOptions FastAgents() {
  triggers::AgentOptions o;
  o.lockRetryInterval = std::chrono::milliseconds(10);
  o.discovery.interval = std::chrono::milliseconds(10);
  o.discovery.settle = std::chrono::milliseconds(50);  // files here are written whole before they are dropped
  o.creator.interval = std::chrono::milliseconds(10);
  return o;
}

// Each test starts with one project that offers two triggers, invoices and receipts. Bindings come
// either from store.Seed, as if saved in an earlier session, or from SaveTrigger.
class TriggerServiceTest : public ::testing::Test {
 protected:
  TriggerServiceTest() {
    project.ID = EntityId::NewRandom().String();
    project.Name = "Accounts";
    invoices = {*domain::NewTriggerIdFrom(project.ID, EntityId::NewRandom().String()), "Invoices"};
    receipts = {*domain::NewTriggerIdFrom(project.ID, EntityId::NewRandom().String()), "Receipts"};
    project.Triggers = std::vector<domain::TriggerSettings>{invoices, receipts};
    projects.Set({project});
  }
  // Stops the agents while the context, the fakes and the log still exist, since the body runs
  // before the members are destroyed.
  ~TriggerServiceTest() override { service.StopTriggers(); }

  // Name and ProjectName stay unset, so a name that a test reads back has come from the project
  // and not from the binding.
  domain::Trigger Binding(const domain::TriggerSettings& settings, std::string folder, bool enabled = true) {
    domain::Trigger t;
    t.ID = settings.ID;
    t.Folder = std::move(folder);
    t.Enabled = enabled;
    return t;
  }
  // Asks the service afresh at each call, which lets WaitFor poll for a status. A failed lookup is
  // recorded and yields a default trigger.
  domain::Trigger Get(const domain::TriggerId& id) {
    auto t = service.GetTrigger(ctx, id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : domain::Trigger{};
  }
  std::string MakeFolder(const std::string& name) {
    stdfs::create_directories(dir / name);
    return (dir / name).string();
  }
  // The agent keeps this file in the folder for as long as it holds it, so its presence shows from
  // outside that an agent is at work there.
  static bool Locked(const std::string& folder) { return stdfs::exists(stdfs::path(folder) / ".nolvo.lock"); }

  // Destruction runs upwards from `service`, so whatever the agents use has to be declared above
  // `pool`.
  TempDir dir;
  domain::Project project;
  domain::TriggerSettings invoices, receipts;
  Context ctx = Context::WithCancel(Context::Background());
  std::shared_ptr<logging::MemoryCore> log = std::make_shared<logging::MemoryCore>();
  FakeProjects projects;
  FakeTriggerStore store;
  std::shared_ptr<triggers::testing::FakeFileStates> fileStates = std::make_shared<triggers::testing::FakeFileStates>();
  triggers::testing::FakeTriggerDependencies deps{fileStates};  // outlives the agents too
  EventLog window;  // outlives the agents, which report their last status as they end
  triggers::AgentPool pool{deps.ForAgent(), nolvo::testing::SharedScheduler(), logging::Logger(log), FastAgents()};
  TriggerService service{{projects, store, pool}, logging::Logger(log)};
};

TEST_F(TriggerServiceTest, TheServiceListDecidesWhichTriggersExistAndTheBindingDecidesTheirFolder) {
  const std::string folder = MakeFolder("in");
  store.Seed(Binding(invoices, folder, /*enabled=*/false));
  // No project offers this ID. Its binding is enabled and claims to be running, which must count
  // for nothing.
  const domain::TriggerId gone{EntityId::NewRandom(), EntityId::NewRandom()};
  store.Seed(domain::Trigger{gone, "", "", true, "/nowhere", StatusType::Running});

  auto list = service.GetTriggers(ctx);
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  const domain::Trigger bound = Get(invoices.ID);
  // The seeded binding had no names; both are filled in from the project, while the folder is the
  // binding's.
  EXPECT_EQ(bound.Name, "Invoices");
  EXPECT_EQ(bound.ProjectName, "Accounts");
  EXPECT_EQ(bound.Folder, folder);
  EXPECT_FALSE(bound.Enabled);
  const domain::Trigger unbound = Get(receipts.ID);
  EXPECT_EQ(unbound.Name, "Receipts");
  EXPECT_EQ(unbound.ProjectName, "Accounts");
  EXPECT_FALSE(unbound.Enabled);
  EXPECT_EQ(unbound.Folder, "");
  EXPECT_EQ(unbound.Status, StatusType::Idle);
  // The binding of a trigger the service no longer offers is neither listed nor dropped from the file.
  EXPECT_FALSE(service.GetTrigger(ctx, gone));
  EXPECT_TRUE(store.Find(gone).has_value());
  // Listing must only read the store, even when it meets a binding that has no trigger.
  EXPECT_EQ(store.Writes(), 0);
}

TEST_F(TriggerServiceTest, ATriggerRemovedAtTheServiceDisappearsAtTheNextRefresh) {
  // The first listing makes both triggers known, so that the later absence of invoices is a
  // removal.
  ASSERT_TRUE(service.GetTriggers(ctx));
  project.Triggers = std::vector<domain::TriggerSettings>{receipts};
  projects.Set({project});
  auto list = service.GetTriggers(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, receipts.ID);
  auto missing = service.GetTrigger(ctx, invoices.ID);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrTriggerNotFound));
  EXPECT_EQ(missing.error().Text(), "Trigger not found");
}

TEST_F(TriggerServiceTest, RefreshErrorsAreReturned) {
  // The two sources fail one after the other, and each error text must reach the caller unchanged.
  projects.FailWith(Error("401 Unauthorized"));
  auto list = service.GetTriggers(ctx);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "401 Unauthorized");

  // Clears the first error, so that the next failure can only be the store's.
  projects.FailWith(std::nullopt);
  store.FailGet(Error("triggers file is not valid yaml: end of input"));
  list = service.GetTriggers(ctx);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "triggers file is not valid yaml: end of input");
}

// One folder never ends the loading: its trigger waits for it and the others start.
TEST_F(TriggerServiceTest, ASavedFolderThatWasDeletedIsWaitedForWhileTheOthersStart) {
  // Only the path is built; the folder is never created.
  const std::string folder = (dir / "deleted").string();
  store.Seed(Binding(invoices, folder));
  store.Seed(Binding(receipts, MakeFolder("receipts")));
  auto list = service.GetTriggers(ctx);
  ASSERT_TRUE(list) << list.error().Text();
  // The agent sets this status in its own time after the listing has returned, so it is polled
  // for.
  ASSERT_TRUE(WaitFor([&] { return Get(invoices.ID).Status == StatusType::WaitingForFolder; }));
  EXPECT_EQ(Get(invoices.ID).StatusReason,
            fmt::format("Trigger '{}' is configured for folder '{}' but that folder does not exist",
                        invoices.ID.String(), folder));
  // The receipts agent reaches Running although the folder of invoices is still missing, so
  // neither trigger holds up the other.
  ASSERT_TRUE(WaitFor([&] { return Get(receipts.ID).Status == StatusType::Running; }));
  EXPECT_EQ(Get(receipts.ID).StatusReason, "");
}

TEST_F(TriggerServiceTest, SavingAnEnabledTriggerCreatesTheSubfoldersAndStartsTheAgentOnce) {
  const std::string folder = MakeFolder("in");
  // One of the five subfolders exists already and holds a file. The save must keep both, and it
  // must log a creation only for a subfolder that was missing.
  nolvo::testing::WriteFile(stdfs::path(folder) / "completed" / "kept.pdf", "old");
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(invoices, folder)));

  for (const char* sub : {"processing", "timed-out", "failed", "canceled", "completed"}) {
    EXPECT_TRUE(stdfs::is_directory(stdfs::path(folder) / sub)) << sub;
  }
  EXPECT_EQ(nolvo::testing::ReadFile(stdfs::path(folder) / "completed" / "kept.pdf"), "old");
  EXPECT_FALSE(log->Contains(fmt::format("Creating trigger subfolder '{}/completed'", folder)));
  EXPECT_TRUE(log->Contains(fmt::format("Creating trigger subfolder '{}/processing'", folder)));
  ASSERT_TRUE(WaitFor([&] { return Get(invoices.ID).Status == StatusType::Running; }));
  EXPECT_TRUE(Locked(folder));
  const auto saved = store.Find(invoices.ID);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Enabled);
  EXPECT_EQ(saved->Folder, folder);

  // The same binding again: the running agent has to carry on undisturbed.
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(invoices, folder)));
  EXPECT_TRUE(log->Contains(
      fmt::format("Not re-starting agent for trigger {}, it's already running", invoices.ID.TriggerId.String())));
  // A restart would try to lock the folder again and log a second attempt, so one line proves that
  // the agent was started once.
  EXPECT_EQ(log->WithMessage("Attempting to lock folder " + folder + "...").size(), 1u);
}

TEST_F(TriggerServiceTest, SavingFailsForABadFolderOrAnUnknownTrigger) {
  struct Case {
    std::string name;
    domain::Trigger trigger;
    std::string error;
  };
  const std::string missing = (dir / "missing").string();
  const domain::TriggerId unknown{EntityId::NewRandom(), EntityId::NewRandom()};
  // The missing folder is noticed when the subfolder "processing" cannot be made in it, hence the
  // mkdir error. The unknown trigger has a folder that exists, so only its ID can be the reason.
  const std::vector<Case> cases = {
      {"empty folder", Binding(invoices, ""),
       fmt::format("Trigger '{}' does not have a folder set", invoices.ID.String())},
      {"missing folder", Binding(invoices, missing),
       fmt::format("mkdir {}/processing: no such file or directory", missing)},
      {"unknown trigger", domain::Trigger{unknown, "", "", true, MakeFolder("x"), StatusType::Idle},
       "Trigger not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = service.SaveTrigger(ctx, c.trigger);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Text(), c.error);
  }
  // Making the subfolders must not create the trigger's folder along the way.
  EXPECT_FALSE(stdfs::exists(missing));
  EXPECT_FALSE(store.Find(unknown));
}

TEST_F(TriggerServiceTest, AFailedStoreWriteStartsNothing) {
  const std::string folder = MakeFolder("in");
  store.FailWrite(Error("could not write configuration: read-only file system"));
  auto saved = service.SaveTrigger(ctx, Binding(invoices, folder));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "could not write configuration: read-only file system");
  EXPECT_TRUE(Get(invoices.ID).Enabled);  // the record keeps the new values in memory
  // Neither subfolder nor lock is there, because the store is written before the folder is
  // touched.
  EXPECT_FALSE(stdfs::exists(stdfs::path(folder) / "processing"));
  EXPECT_FALSE(Locked(folder));
}

TEST_F(TriggerServiceTest, DisablingStopsTheAgentAndReleasesTheLock) {
  // Disabling a trigger that has no agent and no folder must succeed, as there is nothing to stop
  // and no folder is required.
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(receipts, "", /*enabled=*/false)));  // never had an agent

  const std::string folder = MakeFolder("in");
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(invoices, folder)));
  // Waits for the lock first, so that the disabling save really has one to release.
  ASSERT_TRUE(WaitFor([&] { return Locked(folder); }));
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(invoices, folder, /*enabled=*/false)));
  // Checked without waiting: the save may return only after the agent has given up its lock.
  EXPECT_FALSE(Locked(folder));
  EXPECT_EQ(Get(invoices.ID).Status, StatusType::Idle);
  EXPECT_FALSE(store.Find(invoices.ID)->Enabled);
}

TEST_F(TriggerServiceTest, ANewFolderMovesTheRunningAgentAndItsLock) {
  const std::string first = MakeFolder("first");
  const std::string second = MakeFolder("second");
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(invoices, first)));
  ASSERT_TRUE(WaitFor([&] { return Locked(first); }));

  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(invoices, second)));
  // The old lock must be gone when the save returns, whereas the new agent takes its own lock
  // later and is waited for.
  EXPECT_FALSE(Locked(first));
  ASSERT_TRUE(WaitFor([&] { return Locked(second); }));
  ASSERT_TRUE(WaitFor([&] { return Get(invoices.ID).Status == StatusType::Running; }));

  // Files dropped into the new folder are picked up; the old folder is no longer watched.
  nolvo::testing::WriteFile(stdfs::path(second) / "new.pdf", "%PDF-1.4\n%%EOF\n");
  // Dropped before the wait for new.pdf, so an agent still watching the first folder would have
  // had time to find it.
  nolvo::testing::WriteFile(stdfs::path(first) / "old.pdf", "%PDF-1.4\n%%EOF\n");
  // The record follows its file into the subfolders, which a slow poll may see it in already.
  ASSERT_TRUE(WaitFor([&] { return fileStates->FindIn(second, "new.pdf").has_value(); }));
  EXPECT_FALSE(fileStates->FindIn(first, "old.pdf").has_value());
}

TEST_F(TriggerServiceTest, StatusChangesReachTheWindowOnceItListens) {
  const std::string folder = MakeFolder("in");
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(invoices, folder)));
  ASSERT_TRUE(WaitFor([&] { return Get(invoices.ID).Status == StatusType::Running; }));

  // Attached only once the agent is running, so the events counted below come from the stop.
  service.SetAppContext(window.Sink());
  service.StopTriggers();
  ASSERT_TRUE(WaitFor([&] { return window.Names().size() >= 2; }));  // Stopping, then Idle
  for (const std::string& name : window.Names()) EXPECT_EQ(name, "triggersUpdated");
  EXPECT_EQ(Get(invoices.ID).Status, StatusType::Idle);
}

TEST_F(TriggerServiceTest, TheFileStatusViewJoinsRecordsWithTheServiceTriggerNames) {
  // The factory looks names up through the service, so a record needs to carry no more than the
  // trigger's ID.
  viewmodels::FileTaskStateFactory factory(service);
  domain::FileTaskState record;
  record.File = "/data/in/scan.pdf";
  record.TriggerId = invoices.ID;
  record.TaskId = EntityId::NewRandom();
  // The state and the client action are read together: a pending start_client_action with the
  // action "export" is shown as "Waiting for export". The path is likewise cut down to "scan.pdf".
  record.TaskState = "pending:start_client_action";
  record.TaskClientAction = "export";
  auto view = factory.Create(ctx, record);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->File, "scan.pdf");
  EXPECT_EQ(view->TriggerName, "Invoices");
  EXPECT_EQ(view->ProjectName, "Accounts");
  EXPECT_EQ(view->TaskState, "Waiting for export");

  // With a trigger the service does not know there is no view at all, and the service's own error
  // comes through.
  record.TriggerId = {EntityId::NewRandom(), EntityId::NewRandom()};
  auto unknown = factory.Create(ctx, record);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrTriggerNotFound));
}

}  // namespace
TEST_F(TriggerServiceTest, AnEnabledTriggerCannotShareItsFolderWithAnotherEnabledTrigger) {
  const std::string folder = MakeFolder("in");
  MakeFolder("in/sub");
  // "inbox" begins with the same letters as "in" but is a separate folder. A check that compared
  // plain text instead of whole path parts would wrongly refuse it.
  MakeFolder("inbox");
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(invoices, folder)));

  struct Case {
    std::string folder;
    bool overlaps;
  };
  // The same folder, its spelling with a trailing slash, a child, the detour in/../in and the
  // parent all overlap; only the neighbour does not.
  const std::vector<Case> cases = {{folder, true},          {folder + "/", true},
                                   {folder + "/sub", true}, {(dir / "in" / ".." / "in").string(), true},
                                   {dir.str(), true},       {(dir / "inbox").string(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto saved = service.SaveTrigger(ctx, Binding(receipts, c.folder));
    if (c.overlaps) {
      ASSERT_FALSE(saved);
      // The message has to name the trigger that already holds the folder.
      EXPECT_NE(saved.error().Text().find("'Invoices'"), std::string::npos) << saved.error().Text();
      // Here the refusal leaves the record as it was, unlike a failed store write, after which the
      // record keeps the new values.
      EXPECT_FALSE(Get(receipts.ID).Enabled);
    } else {
      EXPECT_TRUE(saved) << saved.error().Text();
      // Disables receipts again, so that the check of Enabled would still mean something for a
      // case added after this one.
      ASSERT_TRUE(service.SaveTrigger(ctx, Binding(receipts, c.folder, false)));
    }
  }
  // A disabled trigger may keep any folder, and the other may then take it.
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(receipts, folder, false)));
  ASSERT_TRUE(service.SaveTrigger(ctx, Binding(invoices, folder, false)));
  // Accepted now, although the loop refused the same binding: invoices is disabled and no longer
  // claims the folder.
  EXPECT_TRUE(service.SaveTrigger(ctx, Binding(receipts, folder)));
}

}  // namespace nolvo::services

namespace nolvo::services {
namespace {

// The agent's own folder is never bound: a trigger there would upload and move its credentials file.
TEST_F(TriggerServiceTest, AFolderThatMeetsTheConfigurationFolderCannotBeSaved) {
  const std::string config = MakeFolder("home/.nolvo/file-system-agent");
  // Through the link the configuration folder can be reached by a path that does not show it, so
  // the check has to resolve links before it compares.
  stdfs::create_directory_symlink(config, dir / "shortcut");
  // Shares the store and the pool with the fixture's service but also knows the configuration
  // folder.
  TriggerService guarded{{projects, store, pool, config}, logging::Logger(log)};
  struct Case {
    std::string folder;
    const char* how;
  };
  // `how` is the wording the message must use for each relation. The last entry goes through the
  // link to the inbox that the second entry has created, so it exists when the loop runs.
  const Case cases[] = {
      {config, "is"},
      {MakeFolder("home/.nolvo/file-system-agent/inbox"), "lies inside"},
      {(dir / "home").string(), "contains"},
      {(dir / "shortcut").string(), "is"},
      {(dir / "shortcut" / "inbox").string(), "lies inside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    auto saved = guarded.SaveTrigger(ctx, Binding(invoices, c.folder));
    ASSERT_FALSE(saved);
    // The message quotes the folder as the user gave it, so the link appears under its own name
    // and not as the path it leads to.
    EXPECT_EQ(saved.error().Text(),
              fmt::format("The folder '{}' of the trigger 'Invoices' cannot be used: it {} the agent's configuration "
                          "folder '{}', which holds the agent's credentials and database. Choose another folder.",
                          c.folder, c.how, config));
    // The refusal comes before anything is created in the folder, and after the loop the store
    // must be unwritten too.
    EXPECT_FALSE(stdfs::exists(stdfs::path(c.folder) / "processing"));
    EXPECT_FALSE(Locked(c.folder));
  }
  EXPECT_EQ(store.Writes(), 0);
  EXPECT_FALSE(Get(invoices.ID).Enabled);

  // Beside it is fine.
  const std::string beside = MakeFolder("home/scans");
  ASSERT_TRUE(guarded.SaveTrigger(ctx, Binding(invoices, beside)));
  EXPECT_TRUE(WaitFor([&] { return Locked(beside); }));
  // The fixture's destructor calls StopTriggers on its own service, so this one is stopped here.
  guarded.StopTriggers();
}

// A binding that reached the file another way (written by hand, by an older release) does not start, and the log
// says why; the other bindings start as usual.
TEST_F(TriggerServiceTest, ASavedBindingOfTheConfigurationFolderDoesNotStart) {
  const std::string config = MakeFolder("home/.nolvo/file-system-agent");
  const std::string other = MakeFolder("in");
  // Seeding bypasses the check made by a save, so the binding is first met when the service loads
  // it.
  store.Seed(Binding(invoices, config));
  store.Seed(Binding(receipts, other));
  TriggerService guarded{{projects, store, pool, config}, logging::Logger(log)};

  ASSERT_TRUE(guarded.GetTriggers(ctx));
  // Waiting for the other agent's lock proves that the loading got as far as starting agents,
  // which gives the absence of a lock in `config` its meaning.
  EXPECT_TRUE(WaitFor([&] { return Locked(other); }));
  // The log line is a prefix with the trigger's name followed by the same text that a refused save
  // returns.
  EXPECT_TRUE(log->Contains(fmt::format(
      "The saved binding of the trigger 'Invoices' is not started: The folder '{}' of the trigger 'Invoices' cannot "
      "be used: it is the agent's configuration folder '{}', which holds the agent's credentials and database. "
      "Choose another folder.",
      config, config)));
  EXPECT_FALSE(Locked(config));
  EXPECT_FALSE(stdfs::exists(stdfs::path(config) / "processing"));
  auto listed = guarded.GetTrigger(ctx, invoices.ID);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->Enabled);  // the binding stays as it was saved
  // Enabled and Idle together: the trigger is still wanted, but no agent runs for it.
  EXPECT_EQ(listed->Status, StatusType::Idle);
  guarded.StopTriggers();
}

}  // namespace
}  // namespace nolvo::services
