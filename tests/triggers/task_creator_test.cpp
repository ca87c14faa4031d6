#include "triggers/task_creator.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "fakes.h"
#include "logging/memory_core.h"
#include "support/test_scheduler.h"
#include "support/test_support.h"
#include "triggers/file_discovery.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;
using testing::FakeEvents;
using testing::FakeFileStates;
using testing::FakeTriggerDependencies;
using testing::FakeUploader;
using testing::MakeTrigger;

// The creator and, for the cases that need to show what happens next, the discovery loop of the same folder.
class TaskCreatorTest : public ::testing::Test {
 protected:
  // Creator and watcher share the trigger, the store and the list of unmovable files, so each sees
  // what the other has done. The hold-back is measured on `now_`, which stands still until a test
  // moves it. Without a settling time, discovery records a file in the first pass that sees it.
  TaskCreatorTest()
      : trigger_(std::make_shared<SharedTrigger>(MakeTrigger(dir_.str()))),
        creator_(deps_, deps_, logging::Logger(core_), trigger_, unmovable_,
                 {.interval = 1ms, .holdBack = 120s, .clock = [this] { return now_; }}),
        watcher_(logging::Logger(core_), trigger_, dir_.str(), deps_, unmovable_, {.settle = 0s}) {}

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // The state of the record of the file called `name`, wherever in the folder it is (the record follows it).
  std::string StateOf(const std::string& name) {
    auto record = Find(name);
    return record ? record->TaskState : "<none>";
  }
  std::optional<domain::FileTaskState> Find(const std::string& name) { return store_->FindIn(dir_.path(), name); }
  void Drop(const std::string& name, const std::string& content = "content") {
    WriteFile(dir_ / name, content);
    ASSERT_TRUE(watcher_.RecordNewFilesOnce(Context::Background()));
  }
  int CountStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : core_->Entries()) n += e.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  void Pass() {
    IgnoreError(creator_.CreateTasksOnce(Context::Background(), heldBack_, nolvo::testing::SharedScheduler()),
                "the tests look at what the pass did to the files and records");
  }
  // A discovery pass followed by a creation pass, as the two loops interleave.
  void Round() {
    ASSERT_TRUE(watcher_.RecordNewFilesOnce(Context::Background()));
    Pass();
  }

  TempDir dir_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  std::shared_ptr<FakeFileStates> store_ = std::make_shared<FakeFileStates>();
  std::shared_ptr<FakeEvents> events_ = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  FakeTriggerDependencies deps_{store_, events_, uploader_};
  std::shared_ptr<UnmovableFiles> unmovable_ = std::make_shared<UnmovableFiles>();
  std::chrono::steady_clock::time_point now_{};
  std::shared_ptr<SharedTrigger> trigger_;
  TaskCreator creator_;
  FileDiscovery watcher_;
  HoldBackCache heldBack_{120s, Clock([this] { return now_; })};
};

TEST_F(TaskCreatorTest, UploadsMovesToProcessingRecordsRunningAndAddsAnEvent) {
  Drop("Invoice 7.pdf", "%PDF-1.4 ... %%EOF");
  const domain::EntityId taskId = domain::EntityId::NewRandom();
  uploader_->SetAnswer([&](const auto&) {
    domain::Task t;
    t.ID = taskId;
    return Result<domain::Task>(t);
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
  const auto& info = std::get<domain::TriggerSuccessEventInfo>(events[0].Details);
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
  uploader_->SetAnswer([](const domain::UploadFileInfo& info) -> Result<domain::Task> {
    // A plain error may pass, so the file stays pending and is held back. A rejection, as used
    // further down, is final.
    if (info.Name == "a.txt") return Fail("Post \"http://sim/tasks\": connection refused");
    domain::Task t;
    t.ID = domain::EntityId::NewRandom();
    return t;
  });

  Pass();
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 1);
  EXPECT_EQ(StateOf(("a.txt")), "pending");
  EXPECT_EQ(StateOf(("b.txt")), "running") << "the second file of the pass is still uploaded";
  EXPECT_TRUE(core_->Contains("Error creating task: Post \"http://sim/tasks\": connection refused"));

  // The clock stands still during these passes. At 119 s the clean-up must leave the entry in
  // place, and at 121 s, past the limit of 120, it removes it and the file is tried again.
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

TEST_F(TaskCreatorTest, WhileEveryPendingFileIsHeldBackPassesUploadNothingUntilAFileIsAddedOrAHoldBackEnds) {
  Drop("a.txt");
  Drop("b.txt");
  uploader_->SetAnswer([](const domain::UploadFileInfo& info) -> Result<domain::Task> {
    if (info.Name != "c.txt") return Fail("connection refused");
    domain::Task t;
    t.ID = domain::EntityId::NewRandom();
    return t;
  });
  Pass();  // both tried and held back
  Pass();  // finds nothing but held-back files
  for (int i = 0; i < 5; ++i) Pass();
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 1);
  EXPECT_EQ(uploader_->CountFor(Path("b.txt")), 1);

  Drop("c.txt");
  Pass();
  EXPECT_EQ(StateOf("c.txt"), "running") << "a new pending file is seen in the next pass";
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 1);

  // The hold-back ends between two clean-ups of the cache: the pass reads again and tries both files.
  now_ += 121s;
  Pass();
  EXPECT_EQ(uploader_->CountFor(Path("a.txt")), 2);
  EXPECT_EQ(uploader_->CountFor(Path("b.txt")), 2);

  // A record made pending by another writer is seen too.
  Pass();
  WriteFile(dir_ / "d.txt", "content");
  ASSERT_TRUE(store_->AddPending(Path("d.txt"), testing::kTriggerId));
  Pass();
  EXPECT_EQ(uploader_->CountFor(Path("d.txt")), 1);
}

TEST_F(TaskCreatorTest, AVanishedFileIsMarkedFailedWithoutUpload) {
  Drop("gone.xlsx");
  // Removed after discovery, so it is up to the creation pass to notice.
  std::filesystem::remove(dir_ / "gone.xlsx");

  Pass();

  EXPECT_TRUE(uploader_->Uploads().empty());
  EXPECT_EQ(StateOf(("gone.xlsx")), "failed");
  EXPECT_TRUE(
      core_->Contains("File " + Path("gone.xlsx") +
                      " does not exist (it has probably been moved or deleted). Status will be set to failed."));
}

// A file swapped for a FIFO or a link after discovery recorded it: nothing is opened that blocks or leads outside,
// the record goes (there is no document to follow), and discovery then skips the entry, saying so once.
TEST_F(TaskCreatorTest, AFileSwappedForSomethingElseIsNotUploadedAndItsRecordGoes) {
  // The link's target lies outside the watched folder, so an upload of link.txt would carry
  // private content out.
  TempDir outside;
  WriteFile(outside / "secret.txt", "private");
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> swaps = {
      {"fifo.txt", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"link.txt", [&](const std::string& p) { std::filesystem::create_symlink(outside / "secret.txt", p); }},
  };
  for (const auto& [name, swap] : swaps) {
    SCOPED_TRACE(name);
    Drop(name);
    ASSERT_EQ(StateOf(name), "pending");
    // The swap falls between discovery and upload, so the record still speaks of a regular file.
    std::filesystem::remove(dir_ / name);
    swap(Path(name));

    Pass();
    EXPECT_TRUE(uploader_->Uploads().empty());
    EXPECT_EQ(StateOf(name), "<none>");
    EXPECT_EQ(CountStartingWith("File " + Path(name) + " is no longer a regular file"), 1);

    // The entry is still in the folder, so both discovery passes meet it again. It must get no new
    // record, and the log must hold only one message about it.
    Round();
    Round();
    EXPECT_EQ(StateOf(name), "<none>");
    EXPECT_EQ(CountStartingWith("Skipping '" + Path(name) + "': it is "), 1);
  }
}

TEST_F(TaskCreatorTest, ARejectedFileIsMarkedFailedFiledIntoFailedAndUploadedOnce) {
  Drop("bad.zip", "zip bytes");
  // A rejection is the service's final word on the file, unlike a connection error, so the file
  // fails at once and is not held back.
  uploader_->SetAnswer(
      [](const auto&) -> Result<domain::Task> { return Fail(testing::Rejection("Unsupported file")); });

  // Full rounds, so that discovery also gets the chance to find the file again and make it pending
  // a second time.
  for (int i = 0; i < 4; ++i) Round();

  EXPECT_EQ(uploader_->CountFor(Path("bad.zip")), 1);
  EXPECT_EQ(StateOf(("bad.zip")), "failed");
  EXPECT_EQ(ReadFile(dir_ / "failed" / "bad.zip"), "zip bytes");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "bad.zip"));
  EXPECT_TRUE(core_->Contains("Error creating task for file " + Path("bad.zip") +
                              ": Unsupported file. Status will be set to failed."));
}

TEST_F(TaskCreatorTest, ARejectedFileThatCannotBeMovedIsStillUploadedOnlyOnce) {
  // A regular file under this name keeps the folder from being made, so every move into it fails.
  WriteFile(dir_ / "failed", "a file where the folder should be");
  Drop("bad.zip");
  uploader_->SetAnswer(
      [](const auto&) -> Result<domain::Task> { return Fail(testing::Rejection("Unsupported file")); });

  for (int i = 0; i < 4; ++i) Round();

  EXPECT_EQ(uploader_->CountFor(Path("bad.zip")), 1);
  EXPECT_EQ(StateOf(("bad.zip")), "failed");
  // One error after four rounds: the move is not tried again in each of them.
  const auto errors = core_->WithMessage("Could not move file " + Path("bad.zip") + " to folder: " + Path("failed"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].FieldText("error"));
}

TEST_F(TaskCreatorTest, AFileThatCannotBeMovedToProcessingGetsOneTaskOnly) {
  // The upload works but the move afterwards cannot, so the file stays at the top, where discovery
  // keeps seeing it.
  WriteFile(dir_ / "processing", "a file where the folder should be");
  Drop("scan.png");

  for (int i = 0; i < 4; ++i) Round();

  EXPECT_EQ(uploader_->CountFor(Path("scan.png")), 1);
  const auto record = Find(("scan.png"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->TaskState, "running");
  EXPECT_FALSE(record->TaskId.IsZero());
  // One event also shows that the plain file called "processing" was not uploaded itself.
  EXPECT_EQ(events_->All().size(), 1u);
  EXPECT_EQ(CountStartingWith("Could not move file to /processing folder: could not create folder '" +
                              Path("processing") + "'"),
            1);

  // A new file under the same name is a new upload.
  std::filesystem::remove(dir_ / "scan.png");
  // Same path, different file: what was remembered about the old one must not keep the new one
  // from being uploaded.
  WriteFile(dir_ / "scan.png", "another scan");
  Round();
  EXPECT_EQ(uploader_->CountFor(Path("scan.png")), 2);
}

TEST_F(TaskCreatorTest, FailingToRecordRunningHoldsTheFileBack) {
  Drop("a.txt");
  // The upload has succeeded by the time this write fails, so the service already has a task while
  // the record still says pending. Without a hold-back the very next pass would create a second
  // one.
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
  // Matched by its beginning, because the message goes on with the event as JSON.
  const auto warning = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
    return e.message.starts_with("Could not add file trigger success event to events store: {\"id\":");
  });
  ASSERT_NE(warning, entries.end());
  EXPECT_EQ(warning->level, logging::Level::Warn);
  EXPECT_EQ(warning->FieldText("error"), "events table missing");
}

TEST_F(TaskCreatorTest, AStoreThatWritesTheRunningStateWithItsEventTogetherIsTriedFirst) {
  // Whatever the combined write does, the file ends as the separate writes would leave it.
  const struct {
    const char* name;
    bool failRunning, failEvent;
    const char* state;
    std::size_t events;
    const char* logged;
  } cases[] = {
      {"both stored at once", false, false, "running", 1, "Successfully set file state to 'running'."},
      {"the event refused", false, true, "running", 0, "Could not add file trigger success event to events store"},
      {"the state refused", true, false, "pending", 0, "Could not update status for file"},
  };
  // Turns on the combined write. When it fails, state and event are written separately: a refused
  // event still leaves the file running, while a refused state leaves it pending and adds no
  // event, although the event store would accept one.
  store_->eventsTogether = events_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_->failSetRunning = c.failRunning;
    events_->fail = c.failEvent;
    // Gives file.txt, efile.txt and rfile.txt, so that no case meets the record of an earlier one.
    const std::string name = std::string(c.failRunning ? "r" : "") + (c.failEvent ? "e" : "") + "file.txt";
    // Events, calls and log entries pile up over the cases, so each case is measured against its
    // own starting values.
    const std::size_t eventsBefore = events_->All().size();
    const int tried = store_->togetherCalls;
    const int loggedBefore = CountStartingWith(c.logged);
    Drop(name);

    Pass();

    EXPECT_EQ(store_->togetherCalls, tried + 1);
    EXPECT_EQ(StateOf(name), c.state);
    EXPECT_EQ(events_->All().size() - eventsBefore, c.events);
    EXPECT_EQ(CountStartingWith(c.logged), loggedBefore + 1);
  }
}

TEST_F(TaskCreatorTest, AnUnreadableStoreEndsThePass) {
  store_->failPendingQuery = true;
  auto pass = creator_.CreateTasksOnce(Context::Background(), heldBack_, nolvo::testing::SharedScheduler());
  ASSERT_FALSE(pass);
  EXPECT_TRUE(core_->Contains("Error getting pending files from store: database is locked"));
}

TEST_F(TaskCreatorTest, AnUnexpectedFailureWithOneFileLeavesItPendingAndGoesOn) {
  Drop("a.txt");
  Drop("b.txt");
  uploader_->SetAnswer([](const domain::UploadFileInfo& info) -> Result<domain::Task> {
    // An exception instead of an error result. It is caught for this file alone and logged with
    // its text, and b.txt goes ahead.
    if (info.Name == "a.txt") throw std::logic_error("uploader bug");
    domain::Task t;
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

// A record can become pending without discovery (the service puts its task back, another program writes the
// database): the records wake the idle job.
TEST_F(TaskCreatorTest, ARecordMadePendingWithoutDiscoveryWakesTheIdleJob) {
  const Context ctx = Context::WithCancel(Context::Background());
  auto job = creator_.Start(nolvo::testing::SharedScheduler(), ctx);
  // The first pass, which found nothing to do.
  ASSERT_TRUE(WaitFor([&] { return store_->pendingQueries.load() >= 1; }));
  WriteFile(dir_ / "late.txt", "late");
  ASSERT_TRUE(store_->AddPending(Path("late.txt"), testing::kTriggerId));
  EXPECT_TRUE(WaitFor([&] { return uploader_->CountFor(Path("late.txt")) == 1; }));
  ctx.Cancel();
  job.Cancel();
}

TEST_F(TaskCreatorTest, ARestartedLoopForgetsHeldBackFiles) {
  Drop("a.txt");
  uploader_->SetAnswer([](const auto&) -> Result<domain::Task> { return Fail("timeout"); });

  for (int restart = 1; restart <= 2; ++restart) {
    const Context ctx = Context::WithCancel(Context::Background());
    auto job = creator_.Start(nolvo::testing::SharedScheduler(), ctx);
    EXPECT_TRUE(WaitFor([&] { return uploader_->CountFor(Path("a.txt")) >= restart; }));
    // Several passes run (each woken, as discovery does); the file is tried once per start of the job.
    for (int wake = 0; wake < 5; ++wake) {
      const int reads = store_->pendingQueries.load();
      creator_.Wake();
      EXPECT_TRUE(WaitFor([&] { return store_->pendingQueries.load() > reads; })) << "wake " << wake;
    }
    ctx.Cancel();
    job.Cancel();
    EXPECT_EQ(uploader_->CountFor(Path("a.txt")), restart);
  }
}

// ---- Several uploads of one pass at once ------------------------------------------------------------------------

// Runs the creator's job until `ctx` is cancelled and the pass under way has returned, as the agent does.
void RunUntilCancelled(TaskCreator& creator, const Context& ctx) {
  auto job = creator.Start(nolvo::testing::SharedScheduler(), ctx);
  ctx.Wait();
  job.Cancel();
}

// The files of a pass, all dropped at once.
std::vector<std::string> Names(int count) {
  std::vector<std::string> names;
  // The number is padded, doc-00.txt to doc-09.txt for ten files, so sorting by name keeps the
  // order in which they were made.
  for (int i = 0; i < count; ++i) names.push_back(fmt::format("doc-{:02}.txt", i));
  return names;
}

TEST_F(TaskCreatorTest, APassUploadsAtMostFourFilesAtOnceAndFilesEachOnce) {
  const auto names = Names(10);
  for (const auto& name : names) Drop(name, "content of " + name);
  // Uploads stop here until the test opens it, so the limit shows as the number of those waiting.
  nolvo::testing::Gate gate;
  std::atomic<int> inFlight = 0, most = 0;
  uploader_->SetAnswer([&](const auto&) -> Result<domain::Task> {
    const int now = ++inFlight;
    // Raises the maximum without a lock. When another thread changes `most` first, the failed
    // exchange loads the new value into `seen`: with `now` 3 and `seen` 2, a 4 stored meanwhile
    // ends the loop, while an unchanged 2 is replaced by 3.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    gate.Wait();
    --inFlight;
    domain::Task t;
    t.ID = domain::EntityId::NewRandom();
    return t;
  });

  // In a thread, because the pass cannot return before the gate is opened below.
  std::thread pass([&] { Pass(); });
  ASSERT_TRUE(WaitFor([&] { return gate.Waiting() == 4; }));
  // A fifth upload would show up only after a while, so its absence is watched for 100 ms.
  EXPECT_FALSE(WaitFor([&] { return gate.Waiting() > 4; }, 100ms)) << "a fifth upload started";
  gate.Open();
  pass.join();

  EXPECT_EQ(most.load(), 4);
  std::set<domain::EntityId> tasks;
  for (const auto& name : names) {
    EXPECT_EQ(uploader_->CountFor(Path(name)), 1) << name;
    EXPECT_EQ(ReadFile(dir_ / "processing" / name), "content of " + name);
    // Looked up by its full new path, so the record must have moved together with the file.
    const auto record = store_->Find((dir_ / "processing" / name).string());
    ASSERT_TRUE(record) << name;
    EXPECT_EQ(record->TaskState, "running");
    tasks.insert(record->TaskId);
  }
  EXPECT_EQ(tasks.size(), names.size()) << "every file has a task of its own";
  EXPECT_EQ(events_->All().size(), names.size());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 1)
      << "only \"processing\" is left at the top";
}

// Each file's failure is handled as if it had been uploaded alone; the files beside it are not touched.
TEST_F(TaskCreatorTest, OneFilesFailureInAParallelPassLeavesTheOthersAlone) {
  struct Case {
    std::string name;
    std::function<Result<domain::Task>()> answer;  // empty: a new task
    std::string state;                             // of the record afterwards
    std::string folder;                            // where the file is afterwards ("" for the top, "-" for nowhere)
    int uploadsAfterNextPass;
  };
  // Each row gives one way to fail and what must be left of it after two passes. A held-back file
  // has one upload and a file whose step threw has two, because an exception brings no hold-back.
  // A vanished file has none.
  const std::vector<Case> cases = {
      {"rejected.txt", [] { return Result<domain::Task>(Fail(testing::Rejection("Unsupported file"))); }, "failed",
       "failed", 1},
      {"offline-1.txt", [] { return Result<domain::Task>(Fail("connection refused")); }, "pending", "", 1},
      {"offline-2.txt", [] { return Result<domain::Task>(Fail("connection refused")); }, "pending", "", 1},
      {"bug.txt", []() -> Result<domain::Task> { throw std::logic_error("uploader bug"); }, "pending", "", 2},
      {"vanished.txt", nullptr, "failed", "-", 0},
  };
  for (const auto& c : cases) Drop(c.name);
  const auto good = Names(6);
  for (const auto& name : good) Drop(name);
  // Gone after discovery but before the pass.
  std::filesystem::remove(dir_ / "vanished.txt");
  uploader_->SetAnswer([&](const domain::UploadFileInfo& info) -> Result<domain::Task> {
    for (const auto& c : cases) {
      // A row without an answer falls through to a new task. The good files do too, as they match
      // no row.
      if (c.name == info.Name && c.answer) return c.answer();
    }
    domain::Task t;
    t.ID = domain::EntityId::NewRandom();
    return t;
  });

  Pass();
  Pass();  // the held-back files wait, the file whose step broke is tried again

  for (const auto& c : cases) {
    EXPECT_EQ(StateOf(c.name), c.state) << c.name;
    if (c.folder != "-") {
      // An empty folder name adds nothing to the path, so those files are looked for at the top.
      EXPECT_TRUE(std::filesystem::exists(dir_ / c.folder / c.name)) << c.name;
    }
    EXPECT_EQ(uploader_->CountFor(Path(c.name)), c.uploadsAfterNextPass) << c.name;
  }
  for (const auto& name : good) {
    EXPECT_EQ(StateOf(name), "running") << name;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "processing" / name)) << name;
    EXPECT_EQ(uploader_->CountFor(Path(name)), 1) << name;
  }
  // Only the two offline files. The rejected file is finished and the broken one is free for the
  // next pass.
  EXPECT_EQ(heldBack_.Size(), 2u);
  const auto offline = core_->WithMessage("Error creating task: connection refused");
  ASSERT_EQ(offline.size(), 2u);
  // Both messages have the same text, so only the `file` field tells which file each is about.
  std::set<std::string> named;
  for (const auto& e : offline) named.insert(e.FieldText("file").value_or(""));
  EXPECT_EQ(named, (std::set<std::string>{Path("offline-1.txt"), Path("offline-2.txt")}));

  now_ += 121s;
  heldBack_.RemoveExpired();
  Pass();
  EXPECT_EQ(uploader_->CountFor(Path("offline-1.txt")), 2);
  EXPECT_EQ(uploader_->CountFor(Path("offline-2.txt")), 2);
}

// Uploads that only end when their context is cancelled, as a transfer to a service that does not answer does;
// the files in `quick` get their task at once.
class StallingUploader final : public FakeTriggerDependencies {
 public:
  StallingUploader(std::set<std::string> quick, std::shared_ptr<FakeFileStates> states,
                   std::shared_ptr<FakeEvents> events)
      : FakeTriggerDependencies(std::move(states), std::move(events)), quick_(std::move(quick)) {}
  Result<domain::Task> CreateTask(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                  const domain::UploadFileInfo& info, std::string_view) override {
    // Closed on both ways out, as the content is handed over to this call.
    IgnoreError(content->Close(), "nothing was read; the stall is what is tested");
    // Counts quick and stalled uploads alike, so the test can tell how many were begun before the
    // stop.
    ++started;
    if (!stall || quick_.contains(info.Name)) {
      // Uploads of one pass run in several threads, and the map is shared between them.
      std::lock_guard lock(mu_);
      ++created_[info.Path];
      domain::Task t;
      t.ID = domain::EntityId::NewRandom();
      return t;
    }
    // Counted before the wait, so the test knows that this upload is hanging while it hangs.
    ++stalled;
    ctx.Wait();
    // Reports the cancellation as an ordinary error. The record must then stay pending.
    return Fail(ctx.Err());
  }
  int Created(const std::string& path) {
    std::lock_guard lock(mu_);
    // A path without a task gives 0, since the map creates the missing entry.
    return created_[path];
  }
  std::atomic<int> started = 0, stalled = 0;
  std::atomic<bool> stall = true;

 private:
  std::set<std::string> quick_;
  std::mutex mu_;
  std::map<std::string, int> created_;
};

TEST_F(TaskCreatorTest, AStopDuringAParallelPassEndsItPromptlyAndARestartFinishesEveryFileOnce) {
  const auto names = Names(12);
  auto uploader =
      std::make_shared<StallingUploader>(std::set<std::string>{names[0], names[1], names[2]}, store_, events_);
  // Has its own interval but no fake clock. It shares the store, the trigger and the log with the
  // fixture, so Drop can still record its files.
  TaskCreator creator(*uploader, *uploader, logging::Logger(core_), trigger_, unmovable_, {.interval = 1ms});
  for (const auto& name : names) Drop(name);

  const Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> ended = false;
  std::thread loop([&] {
    RunUntilCancelled(creator, ctx);
    ended = true;
  });
  // The three quick files are through; four uploads hang, the other five wait for a slot.
  ASSERT_TRUE(WaitFor([&] { return uploader->stalled.load() == 4 && events_->All().size() == 3; }));
  ctx.Cancel();
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }, 5s)) << "the loop did not end";
  loop.join();
  // Three quick ones and four that hung make seven. The other five of the twelve must not be
  // started in the slots that the cancelled ones free.
  EXPECT_EQ(uploader->started.load(), 7) << "no upload starts after the stop";

  // Every file is either still waiting at the top with a pending record, or in "processing" with its task.
  for (const auto& name : names) {
    // Exactly one of two places holds the record. A quick file's record has left the top path and
    // names "processing"; the others have not moved.
    const bool quick = name == names[0] || name == names[1] || name == names[2];
    const auto top = store_->Find(Path(name));
    const auto processing = store_->Find((dir_ / "processing" / name).string());
    if (quick) {
      EXPECT_FALSE(top) << name;
      ASSERT_TRUE(processing) << name;
      EXPECT_EQ(processing->TaskState, "running") << name;
      EXPECT_FALSE(std::filesystem::exists(dir_ / name)) << name;
    } else {
      EXPECT_FALSE(processing) << name;
      ASSERT_TRUE(top) << name;
      EXPECT_EQ(top->TaskState, "pending") << name;
      EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
      EXPECT_FALSE(std::filesystem::exists(dir_ / "processing" / name)) << name;
    }
  }

  // Started again (a fresh hold-back cache), every file left is uploaded once and filed.
  uploader->stall = false;
  // A cancelled context stays cancelled, so the second run needs a new one.
  const Context again = Context::WithCancel(Context::Background());
  std::thread restarted([&] { RunUntilCancelled(creator, again); });
  // Twelve events in all: three from the first run and nine from this one.
  EXPECT_TRUE(WaitFor([&] { return events_->All().size() == names.size(); }));
  again.Cancel();
  restarted.join();
  for (const auto& name : names) {
    // Also covers the three quick files, which must not be uploaded again after the restart.
    EXPECT_EQ(uploader->Created(Path(name)), 1) << name;
    EXPECT_EQ(store_->StateOf((dir_ / "processing" / name).string()), "running") << name;
  }
}

// Discovery and the creator judging files by one readiness rule, as an agent runs them.
class SharedReadinessTest : public TaskCreatorTest {
 protected:
  std::shared_ptr<FileReadiness> readiness_ =
      std::make_shared<FileReadiness>(3s, Clock([this] { return now_; }));
  TaskCreator creator_{deps_, deps_, logging::Logger(core_), trigger_, unmovable_,
                       {.interval = 1ms, .holdBack = 120s, .clock = [this] { return now_; }, .readiness = readiness_}};
  FileDiscovery watcher_{logging::Logger(core_), trigger_, dir_.str(), deps_, unmovable_,
                            {.settle = 3s, .clock = [this] { return now_; }, .readiness = readiness_}};
  HoldBackCache heldBack_{120s, Clock([this] { return now_; })};

  void Discover() { ASSERT_TRUE(watcher_.RecordNewFilesOnce(Context::Background())); }
  void Pass() {
    IgnoreError(creator_.CreateTasksOnce(Context::Background(), heldBack_, nolvo::testing::SharedScheduler()),
                "the tests look at files");
  }
  void SetModified(const std::string& name, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(name).c_str(), times, 0), 0);
  }
};

// The upload sends what the rule saw: a file that grew, shrank or was rewritten after it settled is not sent, its
// record stays pending, and it is uploaded whole once it has settled again (not while it still changes).
TEST_F(SharedReadinessTest, AFileChangedAfterItSettledStaysPendingAndIsUploadedWholeOnceItSettledAgain) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> changes = {
      {"grown.tif", [](const auto& path) { std::ofstream(path, std::ios::app) << " and more"; }},
      {"shrunk.tif", [](const auto& path) { std::filesystem::resize_file(path, 3); }},
      {"rewritten.tif", [this](const auto& path) {
         WriteFile(path, "page TWO");
         SetModified("rewritten.tif", 1'700'000'100);
       }}};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const std::string path = Path(name);
    WriteFile(path, "page one");
    SetModified(name, 1'700'000'000);
    Discover();
    now_ += 3s;
    Discover();
    ASSERT_EQ(StateOf(name), "pending");

    change(path);
    Pass();
    EXPECT_EQ(uploader_->CountFor(path), 0) << "no complete upload went out";
    EXPECT_EQ(StateOf(name), "pending");
    const auto said = core_->WithMessage("File changed while it was uploaded - it is tried again once it is stable");
    EXPECT_EQ(std::count_if(said.begin(), said.end(), [&](const auto& e) { return e.FieldText("file") == path; }), 1);

    // Changed again a second later: the look at the cut does not count.
    now_ += 1s;
    std::ofstream(path, std::ios::app) << "!";
    SetModified(name, 1'700'000'200);
    now_ += 2s;
    Pass();
    EXPECT_EQ(uploader_->CountFor(path), 0) << "uploaded while it still changed";
    now_ += 3s;
    Pass();
    ASSERT_EQ(uploader_->CountFor(path), 1);
    EXPECT_EQ(uploader_->Uploads().back().content, ReadFile(dir_ / "processing" / name));
    EXPECT_EQ(StateOf(name), "running");
  }
}

}  // namespace
TEST_F(TaskCreatorTest, ASecondFileOfTheSameNameGetsItsOwnTaskAndAFreeNameInProcessing) {
  Drop("a.pdf", "%PDF first %%EOF");
  Pass();
  // The first file has left the top by now, so its name is free there but taken in "processing".
  Drop("a.pdf", "%PDF second %%EOF");
  Pass();

  const std::string first = (dir_ / "processing" / "a.pdf").string();
  // The number goes before the extension.
  const std::string second = (dir_ / "processing" / "a (2).pdf").string();
  EXPECT_EQ(ReadFile(first), "%PDF first %%EOF");
  EXPECT_EQ(ReadFile(second), "%PDF second %%EOF");
  ASSERT_TRUE(store_->Find(first));
  ASSERT_TRUE(store_->Find(second));
  // Two records with two tasks: the second file must not take over or overwrite the record of the
  // first.
  EXPECT_NE(store_->Find(first)->TaskId, store_->Find(second)->TaskId);
  EXPECT_EQ(store_->StateOf(second), "running");
  EXPECT_FALSE(store_->Find(Path("a.pdf"))) << "the record followed the file";
}

// What a crash between two steps leaves in "processing" is followed or goes back to be uploaded again.
TEST_F(TaskCreatorTest, StartUpFollowsOrPutsBackEveryFileInProcessing) {
  const std::string processing = (dir_ / "processing").string();
  // Writes a record straight into the store, without discovery, to build states that a crash may
  // leave behind. Each gets a random task id, pending ones too.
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

  // Runs before any pass, while nothing is being moved, so whatever lies in "processing" is left
  // from before.
  creator_.ReconcileFolder(dir_.str());

  EXPECT_EQ(ReadFile(dir_ / "moved.txt"), "moved");
  EXPECT_EQ(StateOf(("moved.txt")), "pending");
  EXPECT_EQ(ReadFile(dir_ / "processing" / "running.txt"), "running");
  EXPECT_EQ(ReadFile(dir_ / "completed" / "done.txt"), "done");
  EXPECT_EQ(store_->StateOf((dir_ / "completed" / "done.txt").string()), "completed");
  // Put back under a free name, because stray.txt at the top is a different file and must keep its
  // content.
  EXPECT_EQ(ReadFile(dir_ / "stray (2).txt"), "stray");
  EXPECT_EQ(ReadFile(dir_ / "stray.txt"), "another");
  EXPECT_EQ(StateOf(("gone.txt")), "<none>");
  // Only running.txt remains there, the one file whose record says that its task is still going.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(processing), std::filesystem::directory_iterator()), 1);

  // The first round finds and uploads the files that were put back, and the second shows that none
  // of them is uploaded twice.
  Round();
  Round();
  EXPECT_EQ(uploader_->CountFor(Path("moved.txt")), 1);
  EXPECT_EQ(uploader_->CountFor(Path("stray (2).txt")), 1);
}

// An older version's record names the top while its file lies in "processing": under way, the file is the
// monitor's to file, and the start leaves it and its record as they are.
TEST_F(TaskCreatorTest, StartUpLeavesAFileInProcessingWhoseOlderRecordIsUnderWay) {
  WriteFile(dir_ / "processing" / "old.txt", "old");
  domain::FileTaskState r;
  r.File = Path("old.txt");
  r.TriggerId = testing::kTriggerId;
  r.TaskState = "queued";
  r.TaskId = domain::EntityId::NewRandom();
  store_->Put(r);

  creator_.ReconcileFolder(dir_.str());

  EXPECT_EQ(ReadFile(dir_ / "processing" / "old.txt"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "old.txt"));
  EXPECT_EQ(store_->StateOf(Path("old.txt")), "queued");
  EXPECT_FALSE(store_->Find((dir_ / "processing" / "old.txt").string()));
}

}  // namespace nolvo::triggers
