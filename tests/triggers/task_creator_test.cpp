#include "triggers/task_creator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fakes.h"
#include "logging/memory_core.h"
#include "support/test_support.h"
#include "triggers/directory_watcher.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;
using testing::FakeEvents;
using testing::FakeFileStates;
using testing::FakeUploader;
using testing::MakeTrigger;

// The creator and, for the cases that need to show what happens next, the discovery loop of the same folder.
class TaskCreatorTest : public ::testing::Test {
 protected:
  TaskCreatorTest()
      : trigger_(std::make_shared<SharedTrigger>(MakeTrigger(dir_.str()))),
        creator_({uploader_, events_, store_}, logging::Logger(core_), trigger_, unmovable_,
                 {.interval = 1ms, .holdBack = 120s, .clock = [this] { return now_; }}),
        watcher_(logging::Logger(core_), trigger_, dir_.str(), store_, unmovable_, {.settle = 0s}) {}

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The state of the record of the file called `name`, wherever in the folder it is (the record follows it).
  std::string StateOf(const std::string& name) {
    auto record = Find(name);
    return record ? record->TaskState : "<none>";
  }
  std::optional<domain::FileTaskState> Find(const std::string& name) { return store_->FindIn(dir_.path(), name); }
  void Drop(const std::string& name, const std::string& content = "content") {
    WriteFile(dir_ / name, content);
    ASSERT_TRUE(watcher_.AddPendingFilesToStoreOnce(Context::Background()));
  }
  int CountStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : core_->Entries()) n += e.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void Pass() { (void)creator_.createTasksForPendingFilesOnce(Context::Background(), heldBack_); }
  // A discovery pass followed by a creation pass, as the two loops interleave.
  void Round() {
    ASSERT_TRUE(watcher_.AddPendingFilesToStoreOnce(Context::Background()));
    Pass();
  }

  TempDir dir_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  std::shared_ptr<FakeFileStates> store_ = std::make_shared<FakeFileStates>();
  std::shared_ptr<FakeEvents> events_ = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  std::shared_ptr<UnmovableFiles> unmovable_ = std::make_shared<UnmovableFiles>();
  std::chrono::steady_clock::time_point now_{};
  std::shared_ptr<SharedTrigger> trigger_;
  TaskCreator creator_;
  DirectoryWatcher watcher_;
  HoldBackCache heldBack_ = creator_.NewHoldBackCache();
};

TEST_F(TaskCreatorTest, UploadsMovesToProcessingRecordsRunningAndAddsAnEvent) {
  Drop("Invoice 7.pdf", "%PDF-1.4 ... %%EOF");
  const domain::EntityId taskId = domain::EntityId::NewRandom();
  uploader_->SetAnswer([&](const auto&) {
    client::Task t;
    t.ID = taskId;
    return Result<client::Task>(t);
  });

  Pass();

  const auto uploads = uploader_->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].path, Path("Invoice 7.pdf"));
  EXPECT_EQ(uploads[0].name, "Invoice 7.pdf");
  EXPECT_EQ(uploads[0].projectId, testing::kTriggerId.ProjectId.String());
  EXPECT_EQ(uploads[0].content, "%PDF-1.4 ... %%EOF");
  EXPECT_FALSE(uploads[0].created.IsZero());
  // "processing" did not exist: it is made on the way.
  EXPECT_EQ(ReadFile(dir_ / "processing" / "Invoice 7.pdf"), "%PDF-1.4 ... %%EOF");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Invoice 7.pdf"));
  const auto record = Find(("Invoice 7.pdf"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->TaskState, "running");
  EXPECT_EQ(record->TaskId, taskId);

  const auto events = events_->All();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventType, "trigger-success");
  const auto& info = events[0].TriggerSuccessInfo;
  EXPECT_EQ(info.File, "Invoice 7.pdf");
  EXPECT_EQ(info.Folder, dir_.str());
  EXPECT_EQ(info.TriggerId, testing::kTriggerId);
  EXPECT_EQ(info.TriggerName, "Invoices");
  EXPECT_EQ(info.ProjectName, "Accounting");
  EXPECT_EQ(info.TaskId, taskId);
  EXPECT_TRUE(core_->Contains("Successfully set file state to 'running'."));
}

TEST_F(TaskCreatorTest, AConnectionErrorHoldsTheFileBackFor120SecondsWhileOthersGoAhead) {
  Drop("a.txt");
  Drop("b.txt");
  uploader_->SetAnswer([](const client::UploadFileInfo& info) -> Result<client::Task> {
    if (info.Name == "a.txt") return Fail("Post \"http://sim/tasks\": connection refused");
    client::Task t;
    t.ID = domain::EntityId::NewRandom();
    return t;
  });

  Pass();
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 1);
  EXPECT_EQ(StateOf(("a.txt")), "pending");
  EXPECT_EQ(StateOf(("b.txt")), "running") << "the second file of the pass is still uploaded";
  EXPECT_TRUE(core_->Contains("Error creating task: Post \"http://sim/tasks\": connection refused"));

  for (int i = 0; i < 5; ++i) Pass();
  now_ += 119s;
  heldBack_.RemoveExpired();
  Pass();
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 1) << "held back for 120 seconds";

  now_ += 2s;
  heldBack_.RemoveExpired();
  Pass();
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 2);
}

TEST_F(TaskCreatorTest, WhileEveryPendingFileIsHeldBackPassesReadNothingUntilAFileIsAddedOrAHoldBackEnds) {
  Drop("a.txt");
  Drop("b.txt");
  uploader_->SetAnswer([](const client::UploadFileInfo& info) -> Result<client::Task> {
    if (info.Name != "c.txt") return Fail("connection refused");
    client::Task t;
    t.ID = domain::EntityId::NewRandom();
    return t;
  });
  Pass();  // both tried and held back
  Pass();  // finds nothing but held-back files
  const int queries = store_->pendingQueries.load();
  for (int i = 0; i < 5; ++i) Pass();
  EXPECT_EQ(store_->pendingQueries.load(), queries);

  Drop("c.txt");
  Pass();
  EXPECT_EQ(StateOf("c.txt"), "running") << "a new pending file is seen in the next pass";
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 1);

  // The hold-back ends between two clean-ups of the cache: the pass reads again and tries both files.
  now_ += 121s;
  Pass();
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 2);
  EXPECT_EQ(uploader_->CountFor(Path("b.txt")), 2);

  // A record made pending again by another writer (here a state written by the status monitor) is seen too.
  Pass();
  const int before = store_->pendingQueries.load();
  ASSERT_TRUE(store_->SetState(Path("a.txt"), "pending", "", ""));
  Pass();
  EXPECT_EQ(store_->pendingQueries.load(), before + 1);
}

TEST_F(TaskCreatorTest, AVanishedFileIsMarkedFailedWithoutUpload) {
  Drop("gone.xlsx");
  std::filesystem::remove(dir_ / "gone.xlsx");

  Pass();

  EXPECT_TRUE(uploader_->Uploads().empty());
  EXPECT_EQ(StateOf(("gone.xlsx")), "failed");
  EXPECT_TRUE(
      core_->Contains("File " + Path("gone.xlsx") +
                      " does not exist (it has probably been moved or deleted). Status will be set to failed."));
}

TEST_F(TaskCreatorTest, ARejectedFileIsMarkedFailedFiledIntoFailedAndUploadedOnce) {
  Drop("bad.zip", "zip bytes");
  uploader_->SetAnswer(
      [](const auto&) -> Result<client::Task> { return Fail(testing::Rejection("Unsupported file")); });

  for (int i = 0; i < 4; ++i) Round();

  EXPECT_EQ(uploader_->CountFor(Path("bad.zip")), 1);
  EXPECT_EQ(StateOf(("bad.zip")), "failed");
  EXPECT_EQ(ReadFile(dir_ / "failed" / "bad.zip"), "zip bytes");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bad.zip"));
  EXPECT_TRUE(core_->Contains("Error creating task for file " + Path("bad.zip") +
                              ": Unsupported file. Status will be set to failed."));
}

TEST_F(TaskCreatorTest, ARejectedFileThatCannotBeMovedIsStillUploadedOnlyOnce) {
  WriteFile(dir_ / "failed", "a file where the folder should be");
  Drop("bad.zip");
  uploader_->SetAnswer(
      [](const auto&) -> Result<client::Task> { return Fail(testing::Rejection("Unsupported file")); });

  for (int i = 0; i < 4; ++i) Round();

  EXPECT_EQ(uploader_->CountFor(Path("bad.zip")), 1);
  EXPECT_EQ(StateOf(("bad.zip")), "failed");
  const auto errors = core_->WithMessage("Could not move file " + Path("bad.zip") + " to folder: " + Path("failed"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].FieldText("error"));
}

TEST_F(TaskCreatorTest, AFileThatCannotBeMovedToProcessingGetsOneTaskOnly) {
  WriteFile(dir_ / "processing", "a file where the folder should be");
  Drop("scan.png");

  for (int i = 0; i < 4; ++i) Round();

  EXPECT_EQ(uploader_->CountFor(Path("scan.png")), 1);
  const auto record = Find(("scan.png"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->TaskState, "running");
  EXPECT_FALSE(record->TaskId.IsZero());
  EXPECT_EQ(events_->All().size(), 1u);
  EXPECT_EQ(CountStartingWith("Could not move file to /processing folder: could not create folder '" +
                              Path("processing") + "'"),
            1);

  // A new file under the same name is a new upload.
  std::filesystem::remove(dir_ / "scan.png");
  WriteFile(dir_ / "scan.png", "another scan");
  Round();
  EXPECT_EQ(uploader_->CountFor(Path("scan.png")), 2);
}

TEST_F(TaskCreatorTest, FailingToRecordRunningHoldsTheFileBack) {
  Drop("a.txt");
  store_->failSetRunning = true;

  Pass();
  Pass();

  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 1);
  EXPECT_EQ(StateOf(("a.txt")), "pending");
  const auto errors = core_->WithMessage("Could not update status for file " + Path("a.txt"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].FieldText("error"), "database is locked");
}

TEST_F(TaskCreatorTest, AFailedEventInsertIsOnlyAWarning) {
  Drop("a.txt");
  events_->fail = true;

  Pass();

  EXPECT_EQ(StateOf(("a.txt")), "running");
  const auto entries = core_->Entries();
  const auto warning = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.message.starts_with("Could not add file trigger success event to events store: {\"id\":");
  });
  ASSERT_NE(warning, entries.end());
  EXPECT_EQ(warning->level, logging::Level::Warn);
  EXPECT_EQ(warning->FieldText("error"), "events table missing");
}

TEST_F(TaskCreatorTest, AnUnreadableStoreEndsThePass) {
  store_->failPendingQuery = true;
  auto pass = creator_.createTasksForPendingFilesOnce(Context::Background(), heldBack_);
  ASSERT_FALSE(pass);
  EXPECT_TRUE(core_->Contains("Error getting pending files from store: database is locked"));
}

TEST_F(TaskCreatorTest, AnUnexpectedFailureWithOneFileLeavesItPendingAndGoesOn) {
  Drop("a.txt");
  Drop("b.txt");
  uploader_->SetAnswer([](const client::UploadFileInfo& info) -> Result<client::Task> {
    if (info.Name == "a.txt") throw std::logic_error("uploader bug");
    client::Task t;
    t.ID = domain::EntityId::NewRandom();
    return t;
  });

  Pass();

  EXPECT_EQ(StateOf(("a.txt")), "pending");
  EXPECT_EQ(StateOf(("b.txt")), "running");
  const auto panics = core_->WithMessage("uploader bug");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].FieldText("panic"), "uploader bug");
  Pass();
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 2) << "not held back: tried again in the next pass";
}

TEST_F(TaskCreatorTest, ARestartedLoopForgetsHeldBackFiles) {
  Drop("a.txt");
  uploader_->SetAnswer([](const auto&) -> Result<client::Task> { return Fail("timeout"); });

  for (int restart = 1; restart <= 2; ++restart) {
    const Context ctx = Context::WithCancel(Context::Background());
    const int passes = store_->generationReads.load();
    std::thread loop([&] { creator_.CreateTasksForPendingFilesContinuously(ctx); });
    // Several passes run; the file is tried once per start of the loop.
    EXPECT_TRUE(WaitFor([&] { return store_->generationReads.load() >= passes + 5; }));
    ctx.Cancel();
    loop.join();
    EXPECT_EQ(uploader_->CountFor(Path("a.txt")), restart);
  }
}

}  // namespace
TEST_F(TaskCreatorTest, ASecondFileOfTheSameNameGetsItsOwnTaskAndAFreeNameInProcessing) {
  Drop("a.pdf", "%PDF first %%EOF");
  Pass();
  Drop("a.pdf", "%PDF second %%EOF");
  Pass();

  const std::string first = (dir_ / "processing" / "a.pdf").string();
  const std::string second = (dir_ / "processing" / "a (2).pdf").string();
  EXPECT_EQ(ReadFile(first), "%PDF first %%EOF");
  EXPECT_EQ(ReadFile(second), "%PDF second %%EOF");
  ASSERT_TRUE(store_->Find(first));
  ASSERT_TRUE(store_->Find(second));
  EXPECT_NE(store_->Find(first)->TaskId, store_->Find(second)->TaskId);
  EXPECT_EQ(store_->StateOf(second), "running");
  EXPECT_FALSE(store_->Find(Path("a.pdf"))) << "the record followed the file";
}

// What a crash between two steps leaves in "processing" is followed or goes back to be uploaded again.
TEST_F(TaskCreatorTest, StartUpFollowsOrPutsBackEveryFileInProcessing) {
  const std::string processing = (dir_ / "processing").string();
  auto put = [&](const std::string& path, std::string_view state) {
    domain::FileTaskState r;
    r.File = path;
    r.TriggerId = testing::kTriggerId;
    r.TaskState = std::string(state);
    r.TaskId = domain::EntityId::NewRandom();
    store_->Put(r);
  };
  // Moved, but the record still names the top: the file goes back under its name, the record finds it again.
  WriteFile(dir_ / "processing" / "moved.txt", "moved");
  put(Path("moved.txt"), "pending");
  // Followed by the monitor already.
  WriteFile(dir_ / "processing" / "running.txt", "running");
  put(processing + "/running.txt", "running");
  // Finished while the file stayed: filed into its outcome.
  WriteFile(dir_ / "processing" / "done.txt", "done");
  put(processing + "/done.txt", "completed");
  // Nothing known, and its name taken at the top.
  WriteFile(dir_ / "processing" / "stray.txt", "stray");
  WriteFile(dir_ / "stray.txt", "another");
  // A pending record whose file is gone.
  put(Path("gone.txt"), "pending");

  creator_.ReconcileFolder(dir_.str());

  EXPECT_EQ(ReadFile(dir_ / "moved.txt"), "moved");
  EXPECT_EQ(StateOf(("moved.txt")), "pending");
  EXPECT_EQ(ReadFile(dir_ / "processing" / "running.txt"), "running");
  EXPECT_EQ(ReadFile(dir_ / "completed" / "done.txt"), "done");
  EXPECT_EQ(store_->StateOf((dir_ / "completed" / "done.txt").string()), "completed");
  EXPECT_EQ(ReadFile(dir_ / "stray (2).txt"), "stray");
  EXPECT_EQ(ReadFile(dir_ / "stray.txt"), "another");
  EXPECT_EQ(StateOf(("gone.txt")), "<none>");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(processing), std::filesystem::directory_iterator()), 1);

  Round();
  Round();
  EXPECT_EQ(uploader_->CountFor(Path("moved.txt")), 1);
  EXPECT_EQ(uploader_->CountFor(Path("stray (2).txt")), 1);
}

}  // namespace nolvo::triggers
