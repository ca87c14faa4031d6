#include "triggers/task_status_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes.h"
#include "logging/memory_core.h"
#include "support/test_scheduler.h"
#include "support/test_share.h"
#include "support/test_support.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;
using testing::FakeFileStates;
using testing::FakeLister;
using testing::FakeTriggerDependencies;

class TaskStatusMonitorTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The state of the record of the file called `name`, wherever in the folder it is (the record follows it).
  std::string StateOf(const std::string& name) {
    auto record = Find(name);
    return record ? record->TaskState : "<none>";
  }
  std::optional<domain::FileTaskState> Find(const std::string& name) { return store_->FindIn(dir_.path(), name); }

  // A file whose task was created: it lies in processing and its record reads "running".
  domain::EntityId Running(const std::string& name, const std::string& content = "bytes") {
    WriteFile(dir_ / "processing" / name, content);
    domain::FileTaskState r;
    // The record keeps the path at the top of the folder although the bytes were written to
    // processing. The expected log lines name that top path too, so changing it here breaks them.
    r.File = Path(name);
    r.TriggerId = testing::kTriggerId;
    r.TaskId = domain::EntityId::NewRandom();
    r.TaskState = "running";
    store_->Put(r);
    return r.TaskId;
  }
  void Service(std::vector<std::tuple<domain::EntityId, std::string, std::string>> tasks) {
    std::vector<domain::Task> listed;
    for (auto& [id, state, action] : tasks) {
      domain::Task t;
      t.ID = id;
      t.State = state;
      t.ClientAction = action;
      listed.push_back(t);
    }
    lister_->Set(listed);
  }

  TempDir dir_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  std::shared_ptr<FakeFileStates> store_ = std::make_shared<FakeFileStates>();
  std::shared_ptr<FakeLister> lister_ = std::make_shared<FakeLister>();
  FakeTriggerDependencies deps_{store_, nullptr, nullptr, lister_};
  TaskStatusMonitor monitor_{deps_, deps_, deps_, nolvo::testing::SharedScheduler(), logging::Logger(core_),
                             {.interval = 1ms}};
  // The fixture's trigger is bound to the fixture's folder.
  void SetUp() override { deps_.BindFolder(testing::kTriggerId, dir_.str()); }
};

// What the service reports and the subfolder the file must end in. They are kept apart because the
// spellings differ for one case: the state "cancelled" is stored as it came, while the folder is
// "canceled".
struct Outcome {
  const char* state;
  const char* folder;
};

class OutcomeTest : public TaskStatusMonitorTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(OutcomeTest, FinalStateFilesTheFileAndIsStored) {
  const auto task = Running("a.pdf", "pdf bytes");
  Service({{task, GetParam().state, ""}});

  monitor_.CheckForFinishedTasks();

  EXPECT_EQ(ReadFile(dir_ / GetParam().folder / "a.pdf"), "pdf bytes");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "processing" / "a.pdf"));
  EXPECT_EQ(StateOf(("a.pdf")), GetParam().state);
  EXPECT_TRUE(core_->Contains("Moved file '" + Path("a.pdf") + "' to '" + Path(GetParam().folder) + "'"));
}

INSTANTIATE_TEST_SUITE_P(States, OutcomeTest,
                         ::testing::Values(Outcome{"completed", "completed"}, Outcome{"failed", "failed"},
                                           Outcome{"cancelled", "canceled"}, Outcome{"timed-out", "timed-out"}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, so the hyphen has to go: "timed-out" becomes
                           // "timedout".
                           std::string s = info.param.folder;
                           std::erase(s, '-');
                           return s;
                         });

TEST_F(TaskStatusMonitorTest, ClientActionStatesAreStoredOnceWithTheirAction) {
  const auto task = Running("a.pdf");
  Service({{task, "pending:start_client_action", "export"}});

  monitor_.CheckForFinishedTasks();
  monitor_.CheckForFinishedTasks();

  const auto record = Find(("a.pdf"));
  EXPECT_EQ(record->TaskState, "pending:start_client_action");
  EXPECT_EQ(record->TaskClientAction, "export");
  EXPECT_EQ(store_->setStateCalls.load(), 1) << "an unchanged state is not written again";
  EXPECT_TRUE(core_->Contains("Observed change in state for task " + task.String() +
                              " to 'pending:start_client_action':'export'. Updating store..."));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "processing" / "a.pdf"));
}

TEST_F(TaskStatusMonitorTest, AnOutcomeFileOfTheSameNameIsKeptAndTheRecordFollowsTheNewName) {
  const auto task = Running("a.pdf", "new");
  WriteFile(dir_ / "completed" / "a.pdf", "old");
  Service({{task, "completed", ""}});

  monitor_.CheckForFinishedTasks();

  EXPECT_EQ(ReadFile(dir_ / "completed" / "a.pdf"), "old");
  EXPECT_EQ(ReadFile(dir_ / "completed" / "a (2).pdf"), "new");
  EXPECT_EQ(store_->StateOf((dir_ / "completed" / "a (2).pdf").string()), "completed");
}

TEST_F(TaskStatusMonitorTest, AFileTakenOutOfProcessingStillGetsItsFinalState) {
  const auto task = Running("a.pdf");
  std::filesystem::remove(dir_ / "processing" / "a.pdf");
  Service({{task, "completed", ""}});

  monitor_.CheckForFinishedTasks();

  EXPECT_EQ(StateOf(("a.pdf")), "completed");
  const auto info = core_->WithMessage(
      "File '" + Path("a.pdf") + "' is not in the /processing folder. It cannot be moved to a completion subfolder.");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, logging::Level::Info);
}

// The rule above is for a file the user took out; a trigger folder that is away for a while (unmounted, moved,
// replaced) says nothing about its files, which are filed once it is back.
TEST_F(TaskStatusMonitorTest, AFolderThatIsAwayKeepsItsRecordsInProgressUntilItIsBack) {
  const std::string away = dir_.str() + ".away";
  const std::string awayLine =
      "Trigger folder '" + dir_.str() + "' is missing or not a folder; its finished files are filed once it is back";
  const std::string backLine = "Trigger folder '" + dir_.str() + "' is back";
  std::size_t said = 0;
  for (const bool replacedByAFile : {false, true}) {
    SCOPED_TRACE(replacedByAFile ? "replaced by a file" : "moved away");
    const std::string name = replacedByAFile ? "b.pdf" : "a.pdf";
    const auto task = Running(name, "pdf bytes");
    Service({{task, "completed", ""}});
    std::filesystem::rename(dir_.path(), away);
    if (replacedByAFile) WriteFile(dir_.path(), "not a folder");

    monitor_.CheckForFinishedTasks();
    monitor_.CheckForFinishedTasks();
    EXPECT_EQ(StateOf(name), "running");
    EXPECT_EQ(core_->WithMessage(awayLine).size(), ++said) << "said once per time it is away";
    EXPECT_FALSE(core_->Contains("File '" + Path(name) +
                                 "' is not in the /processing folder. It cannot be moved to a completion subfolder."));

    std::filesystem::remove(dir_.path());
    std::filesystem::rename(away, dir_.path());
    monitor_.CheckForFinishedTasks();
    EXPECT_EQ(StateOf(name), "completed");
    EXPECT_EQ(ReadFile(dir_ / "completed" / name), "pdf bytes");
    EXPECT_EQ(core_->WithMessage(backLine).size(), said);
  }
}

// The trigger folder is the one bound to the trigger, whatever it is called: a folder named like a subfolder is
// no subfolder of its parent, and a file of it is never filed into the parent's subfolders.
struct NamedLikeASubfolder {
  const char* folderName;
  bool leftAtTheTop;  // the file could not be moved into processing when its task was made (the record says so)
  bool olderRecord;   // the record names the top while the file lies in processing, as older versions wrote it
};

class FolderNamedLikeASubfolderTest : public TaskStatusMonitorTest,
                                      public ::testing::WithParamInterface<NamedLikeASubfolder> {};

TEST_P(FolderNamedLikeASubfolderTest, ItsFilesAreFiledInsideIt) {
  const NamedLikeASubfolder& c = GetParam();
  const std::filesystem::path root = dir_ / c.folderName;
  deps_.BindFolder(testing::kTriggerId, root.string());
  WriteFile(c.leftAtTheTop ? root / "a.pdf" : root / "processing" / "a.pdf", "pdf bytes");
  domain::FileTaskState r;
  r.File = (c.leftAtTheTop || c.olderRecord ? root / "a.pdf" : root / "processing" / "a.pdf").string();
  r.TriggerId = testing::kTriggerId;
  r.TaskId = domain::EntityId::NewRandom();
  r.TaskState = "running";
  store_->Put(r);
  Service({{r.TaskId, "completed", ""}});

  monitor_.CheckForFinishedTasks();

  EXPECT_EQ(ReadFile(root / "completed" / "a.pdf"), "pdf bytes");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 1)
      << "nothing is filed beside the trigger folder";
  EXPECT_EQ(store_->StateOf((root / "completed" / "a.pdf").string()), "completed");
}

INSTANTIATE_TEST_SUITE_P(Names, FolderNamedLikeASubfolderTest,
                         ::testing::Values(NamedLikeASubfolder{"failed", true, false},
                                           NamedLikeASubfolder{"processing", false, true},
                                           NamedLikeASubfolder{"completed", false, false}),
                         [](const auto& info) {
                           return std::string(info.param.folderName) +
                                  (info.param.leftAtTheTop ? "LeftAtTheTop" : info.param.olderRecord ? "OlderRecord" : "");
                         });

// A trigger bound to another folder since (or to none) no longer owns the file: its state is kept, the file is left.
TEST_F(TaskStatusMonitorTest, AFileOutsideTheFolderOfItsTriggerIsNotMoved) {
  for (const bool rebound : {true, false}) {
    SCOPED_TRACE(rebound ? "bound to another folder" : "bound to none");
    const std::string name = rebound ? "a.pdf" : "b.pdf";
    const auto task = Running(name, "pdf bytes");
    if (rebound) {
      deps_.BindFolder(testing::kTriggerId, dir_.str() + ".elsewhere");
    } else {
      auto record = *Find(name);
      record.TriggerId = {domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};  // a trigger without a binding
      store_->Put(record);
    }
    Service({{task, "completed", ""}});

    monitor_.CheckForFinishedTasks();

    EXPECT_EQ(ReadFile(dir_ / "processing" / name), "pdf bytes");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "completed"));
    EXPECT_EQ(StateOf(name), "completed");
    EXPECT_TRUE(core_->Contains("File '" + Path(name) +
                                "' is not in the folder of its trigger. It is not moved to a completion subfolder."));
  }
}

// The folder's agent finds it away (a bare mount point is a folder, and empty): its files are not looked for, and
// their records stay in progress until the agent finds it back.
TEST_F(TaskStatusMonitorTest, AFolderItsAgentFindsAwayKeepsItsRecordsInProgress) {
  const auto task = Running("a.pdf", "pdf bytes");
  Service({{task, "completed", ""}});
  const std::filesystem::path hidden = dir_.str() + ".share";
  std::filesystem::rename(dir_ / "processing", hidden);  // what a bare mount point shows: no processing folder
  deps_.BindFolder(testing::kTriggerId, dir_.str(), Error("the folder is not mounted"));

  monitor_.CheckForFinishedTasks();
  monitor_.CheckForFinishedTasks();
  EXPECT_EQ(StateOf("a.pdf"), "running");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "completed")) << "nothing is made in a folder that is away";
  EXPECT_FALSE(core_->Contains("File '" + Path("a.pdf") +
                               "' is not in the /processing folder. It cannot be moved to a completion subfolder."));

  std::filesystem::rename(hidden, dir_ / "processing");
  deps_.BindFolder(testing::kTriggerId, dir_.str());
  monitor_.CheckForFinishedTasks();
  EXPECT_EQ(StateOf("a.pdf"), "completed");
  EXPECT_EQ(ReadFile(dir_ / "completed" / "a.pdf"), "pdf bytes");
}

// One monitor files the finished files of every trigger folder: a share that hangs must cost only its own.
TEST_F(TaskStatusMonitorTest, AHungShareHoldsUpOnlyItsOwnFilesWhichAreFiledOnceItAnswers) {
  TempDir shareDir;
  const std::filesystem::path backing = shareDir / "backing", mount = shareDir / "share";
  std::filesystem::create_directories(backing / "processing");
  std::filesystem::create_directories(mount);
  nolvo::testing::TestShare share(backing, mount, shareDir.path());
  if (!share.Mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";
  WriteFile(backing / "processing" / "s.pdf", "share bytes");
  // The share is the folder of a trigger of its own.
  const domain::TriggerId shareTrigger{domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};
  deps_.BindFolder(shareTrigger, mount.string());
  domain::FileTaskState onShare;
  onShare.File = (mount / "s.pdf").string();
  onShare.TriggerId = shareTrigger;
  onShare.TaskId = domain::EntityId::NewRandom();
  onShare.TaskState = "running";
  store_->Put(onShare);
  const auto local = Running("a.pdf");
  Service({{onShare.TaskId, "completed", ""}, {local, "completed", ""}});

  share.Freeze();
  monitor_.StartMonitoring();
  EXPECT_TRUE(WaitFor([&] { return StateOf("a.pdf") == "completed"; }));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "completed" / "a.pdf"));
  // The cycles go on while the share's filing waits.
  const auto later = Running("b.pdf");
  Service({{onShare.TaskId, "completed", ""}, {local, "completed", ""}, {later, "failed", ""}});
  EXPECT_TRUE(WaitFor([&] { return StateOf("b.pdf") == "failed"; }));
  EXPECT_EQ(store_->StateOf(onShare.File), "running");

  share.Thaw();
  EXPECT_TRUE(WaitFor([&] { return store_->StateOf((mount / "completed" / "s.pdf").string()) == "completed"; }));
  EXPECT_EQ(ReadFile(backing / "completed" / "s.pdf"), "share bytes");
  monitor_.Stop();
  EXPECT_FALSE(core_->Contains("File '" + onShare.File +
                               "' is not in the /processing folder. It cannot be moved to a completion subfolder."))
      << "the share's file was handed again while its filing was under way";
}

TEST_F(TaskStatusMonitorTest, AFailedMoveLeavesTheRecordForTheNextCycle) {
  const auto task = Running("a.pdf");
  WriteFile(dir_ / "completed", "a file where the folder should be");
  Service({{task, "completed", ""}});

  monitor_.CheckForFinishedTasks();

  EXPECT_EQ(StateOf(("a.pdf")), "running");
  const auto errors =
      core_->WithMessage("Could not move file " + Path("processing/a.pdf") + " to folder: " + Path("completed"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].FieldText("error"));

  std::filesystem::remove(dir_ / "completed");
  monitor_.CheckForFinishedTasks();
  EXPECT_EQ(StateOf(("a.pdf")), "completed");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "completed" / "a.pdf"));
}

TEST_F(TaskStatusMonitorTest, TasksMissingFromTheListingAreLookedForAgain) {
  Running("a.pdf");
  Service({{domain::EntityId::NewRandom(), "completed", ""}});

  monitor_.CheckForFinishedTasks();

  EXPECT_EQ(StateOf(("a.pdf")), "running");
  EXPECT_EQ(store_->setStateCalls.load(), 0);
}

// The service lists every task of the account; the monitor asks to keep only the tasks of its records in
// progress, of every trigger, and none of a finished record.
TEST_F(TaskStatusMonitorTest, OnlyTheTasksOfRecordsInProgressAreAskedFor) {
  const auto a = Running("a.pdf");
  const auto b = Running("b.pdf");
  domain::FileTaskState done;
  done.File = Path("done.pdf");
  done.TriggerId = testing::kTriggerId;
  done.TaskId = domain::EntityId::NewRandom();
  done.TaskState = "completed";
  store_->Put(done);
  Service({{a, "running", ""}, {done.TaskId, "completed", ""}});

  monitor_.CheckForFinishedTasks();

  EXPECT_EQ(lister_->askedFor, (std::unordered_set<domain::EntityId>{a, b}));
}

// An idle agent costs the service nothing: without a record in progress the task list is not asked for, and it
// is asked for again as soon as one is.
TEST_F(TaskStatusMonitorTest, TheServiceIsAskedOnlyWhileARecordIsInProgress) {
  monitor_.CheckForFinishedTasks();
  monitor_.CheckForFinishedTasks();
  EXPECT_EQ(lister_->calls.load(), 0);

  const auto task = Running("a.pdf");
  Service({{task, "completed", ""}});
  monitor_.CheckForFinishedTasks();

  EXPECT_EQ(lister_->calls.load(), 1);
  EXPECT_EQ(StateOf("a.pdf"), "completed");
}

TEST_F(TaskStatusMonitorTest, StoreAndServiceFailuresSkipTheCycle) {
  Running("a.pdf");
  store_->failInProgress = true;
  monitor_.CheckForFinishedTasks();
  EXPECT_TRUE(core_->Contains("Could not get files to check for completion"));
  EXPECT_EQ(lister_->calls.load(), 0);

  store_->failInProgress = false;
  lister_->fail = true;
  monitor_.CheckForFinishedTasks();
  const auto errors = core_->WithMessage("Could not get tasks to check for completion");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].FieldText("error"), "connection refused");
}

TEST_F(TaskStatusMonitorTest, AFailedStateUpdateIsLogged) {
  const auto task = Running("a.pdf");
  store_->failSetState = true;
  Service({{task, "queued", ""}});

  monitor_.CheckForFinishedTasks();

  EXPECT_TRUE(core_->Contains("Error updating state for task " + task.String() + " to queued: database is locked"));
}

TEST_F(TaskStatusMonitorTest, TheLoopRunsUntilStopped) {
  const auto task = Running("a.pdf");
  monitor_.StartMonitoring();
  monitor_.StartMonitoring();

  // The task is listed after the loop has started, so the change has to be picked up by a running
  // cycle. Starting twice above must not disturb that.
  Service({{task, "completed", ""}});
  EXPECT_TRUE(WaitFor([&] { return StateOf(("a.pdf")) == "completed"; }));

  monitor_.Stop();             // joins the loop
  monitor_.StartMonitoring();  // a stopped monitor stays stopped
  monitor_.Stop();
}

}  // namespace
}  // namespace nolvo::triggers
