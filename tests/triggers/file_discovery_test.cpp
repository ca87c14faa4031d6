/*
 * Runs discovery passes over temporary folders and checks which listed files end up recorded as
 * pending. A pass lists the folder, asks the records which listed files are already pending,
 * decides about the others and hands the ones to record to RecordPending in listing order. The
 * earlier tests put the in-memory fakes behind discovery and steer it by their failure switches.
 * The last group uses the real ledger over an SQLite file and changes records between two passes.
 * Passes are called directly on the test's thread, except in the loop test, where a scheduler runs
 * them.
 */
#include "triggers/file_discovery.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "app/file_ledger.h"
#include "fakes.h"
#include "logging/memory_core.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "persistence/sqlite_client.h"
#include "support/test_scheduler.h"
#include "support/test_support.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;
using testing::FakeFileStates;
using testing::FakeTriggerDependencies;
using testing::MakeTrigger;

// One watched folder with a discovery over fakes. Tests prepare files and records, call Pass, then
// read the result from store_ and the log from core_.
class FileDiscoveryTest : public ::testing::Test {
 protected:
  // With a settle time of 0 a file can be recorded at the first pass that sees it, so these tests
  // need no waiting. The 1 ms interval matters only to the test that starts the loop.
  FileDiscoveryTest()
      : trigger_(std::make_shared<SharedTrigger>(MakeTrigger(dir_.str()))),
        watcher_(logging::Logger(core_), trigger_, dir_.str(), deps_, unmovable_, {.interval = 1ms, .settle = 0ms}) {}

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // ASSERT_TRUE returns from this helper only: after a failed pass the calling test goes on,
  // though it is marked as failed.
  void Pass() { ASSERT_TRUE(watcher_.RecordNewFilesOnce(Context::Background())); }
  void PutRecord(const std::string& name, std::string_view state) {
    domain::FileTaskState r;
    r.File = Path(name);
    r.TriggerId = testing::kTriggerId;
    r.TaskState = std::string(state);
    r.TaskId = domain::EntityId::NewRandom();
    // Put bypasses AddPending, so a prepared record does not count in addPendingCalls, and the
    // tests can read that counter as discovery's own writes.
    store_->Put(r);
  }

  // The members are initialized in this order, whatever the constructor's list says: trigger_
  // needs dir_, and watcher_ needs all the others, so it has to stay last. It is also destroyed
  // first, while what it was given still exists.
  TempDir dir_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  std::shared_ptr<FakeFileStates> store_ = std::make_shared<FakeFileStates>();
  // Shares store_, so what discovery writes through deps_ is what the tests read from store_.
  FakeTriggerDependencies deps_{store_};
  std::shared_ptr<UnmovableFiles> unmovable_ = std::make_shared<UnmovableFiles>();
  std::shared_ptr<SharedTrigger> trigger_;
  FileDiscovery watcher_;
};

TEST_F(FileDiscoveryTest, RecordsNewSupportedFilesAsPendingUnderTheTrigger) {
  // The upper-case extension must count as a PDF too, and the content carries the end marker a PDF
  // needs before it is recorded.
  WriteFile(dir_ / "Scan.PDF", "%PDF-1.4\n%%EOF\n");
  WriteFile(dir_ / "letter.docx", "x");
  // Only the last extension counts: ".part" is not a supported type, although ".pdf" stands before
  // it.
  WriteFile(dir_ / "report.pdf.part", "x");

  Pass();

  const auto scan = store_->Find(Path("Scan.PDF"));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->TaskState, "pending");
  EXPECT_EQ(scan->TriggerId, testing::kTriggerId);
  EXPECT_EQ(store_->StateOf(Path("letter.docx")), "pending");
  EXPECT_FALSE(store_->Find(Path("report.pdf.part")));
  const auto added = core_->WithMessage("Successfully set file state to 'pending'.");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].FieldText("file"), Path("Scan.PDF"));
}

// The state a file's record has before the pass, and whether the pass must write the file as
// pending again.
struct KnownRecord {
  const char* state;
  bool recordedAgain;
};

class KnownFileTest : public FileDiscoveryTest, public ::testing::WithParamInterface<KnownRecord> {};

TEST_P(KnownFileTest, OnlyAPendingRecordIsLeftAlone) {
  WriteFile(dir_ / "a.txt", "x");
  PutRecord("a.txt", GetParam().state);

  Pass();

  // A single file is written by AddPending and not as a batch, because WriteTogetherOrEach tries
  // the joint write only for more than one item. So this counter sees the write.
  EXPECT_EQ(store_->addPendingCalls.load(), GetParam().recordedAgain ? 1 : 0);
  EXPECT_EQ(store_->StateOf(Path("a.txt")), GetParam().recordedAgain ? "pending" : GetParam().state);
  if (!GetParam().recordedAgain) {
    EXPECT_TRUE(core_->Contains("File is already pending task creation"));
  }
}

INSTANTIATE_TEST_SUITE_P(States, KnownFileTest,
                         ::testing::Values(KnownRecord{"pending", false}, KnownRecord{"completed", true},
                                           KnownRecord{"failed", true}, KnownRecord{"running", true}),
                         [](const auto& info) { return std::string(info.param.state); });

// The fakes, with the creator moving a file away between the listing and the decisions (which follow the question
// which listed files are pending).
class MovingAwayAfterTheListing final : public FakeTriggerDependencies {
 public:
  MovingAwayAfterTheListing(std::shared_ptr<FakeFileStates> states, std::filesystem::path file)
      : FakeTriggerDependencies(std::move(states)), file_(std::move(file)) {}
  // Discovery passes in a finished listing here, so removing the file now leaves it listed but
  // gone from the disk. The base call then answers as usual: the record is "running", so the file
  // is not marked pending and discovery has to decide about it.
  Status MarkPending(const domain::TriggerId& id, const fs::FolderListing& listing,
                     std::vector<bool>& pending) override {
    std::filesystem::remove(file_);
    return FakeTriggerDependencies::MarkPending(id, listing, pending);
  }

 private:
  std::filesystem::path file_;
};

// The pass lists the folder first; by the time it decides about a file the creator may have moved it into
// "processing" and recorded it "running".
TEST_F(FileDiscoveryTest, AKnownFileThatLeftTheFolderSinceTheListingIsNotResetToPending) {
  WriteFile(dir_ / "moved.txt", "x");
  // A "running" record alone would be set back to pending, as KnownFileTest shows. Only the file's
  // absence at the decision prevents that here.
  PutRecord("moved.txt", "running");
  MovingAwayAfterTheListing deps(store_, dir_ / "moved.txt");
  FileDiscovery discovery(logging::Logger(core_), trigger_, dir_.str(), deps, unmovable_, {.settle = 0ms});

  ASSERT_TRUE(discovery.RecordNewFilesOnce(Context::Background()));

  EXPECT_EQ(store_->addPendingCalls.load(), 0);
  EXPECT_EQ(store_->StateOf(Path("moved.txt")), "running");
}

TEST_F(FileDiscoveryTest, AFileThatCouldNotBeMovedAwayIsNotRecordedAgainUntilItIsReplaced) {
  WriteFile(dir_ / "a.txt", "x");
  PutRecord("a.txt", "running");
  // Without this entry the first pass would reset the "running" record to pending. Two passes
  // follow to show that the entry is not used up by the first one.
  unmovable_->Remember(Path("a.txt"));

  Pass();
  Pass();
  EXPECT_EQ(store_->addPendingCalls.load(), 0);

  // The user drops a new file under the same name.
  std::filesystem::remove(dir_ / "a.txt");
  // The new file has the same path but other content, so the remembered entry must not hold for
  // it.
  WriteFile(dir_ / "a.txt", "new content");
  Pass();
  EXPECT_EQ(store_->StateOf(Path("a.txt")), "pending");
}

TEST_F(FileDiscoveryTest, APdfWaitsForItsEndOfFileMarker) {
  WriteFile(dir_ / "big.pdf", "%PDF-1.7\n1 0 obj\n");

  Pass();
  EXPECT_FALSE(store_->Find(Path("big.pdf")));
  EXPECT_TRUE(core_->Contains("EOF marker is not present - no task will be created yet"));

  // The first pass left no record behind, so the next one looks at the file again and now finds
  // the marker.
  WriteFile(dir_ / "big.pdf", "%PDF-1.7\n1 0 obj\nendobj\n%%EOF\n");
  Pass();
  EXPECT_EQ(store_->StateOf(Path("big.pdf")), "pending");
}

TEST_F(FileDiscoveryTest, FailuresAreLoggedAndTheFileIsTriedAgain) {
  WriteFile(dir_ / "a.txt", "x");
  store_->failAddPending = true;
  Pass();
  // The pass itself succeeds, as Pass asserts: a failed write is reported per file in the log.
  // Since the file still has no pending record, the next pass tries it again without any list of
  // retries.
  const auto errors = core_->WithMessage("Error adding file to file status store");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logging::Level::Error);
  EXPECT_EQ(errors[0].FieldText("error"), "disk full");
  EXPECT_EQ(errors[0].FieldText("file"), Path("a.txt"));

  store_->failAddPending = false;
  Pass();
  EXPECT_EQ(store_->StateOf(Path("a.txt")), "pending");
}

TEST_F(FileDiscoveryTest, APassRecordsItsNewFilesInOneWriteAndFileByFileWhenThatFails) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteFile(dir_ / name, "x");
  Pass();
  // Three files make one batch and no single write.
  EXPECT_EQ(store_->addPendingFilesCalls, 1);
  EXPECT_EQ(store_->addPendingCalls, 0);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(store_->StateOf(Path(name)), "pending") << name;

  // One file of the next pass cannot be written: the others are recorded all the same, and only its failure is
  // reported, with its own file.
  for (const char* name : {"d.txt", "e.txt", "f.txt"}) WriteFile(dir_ / name, "x");
  // The batch of d, e and f fails as a whole because it holds e.txt, and nothing of it is stored.
  // RecordPending then writes the three one by one: d and f succeed, e fails again.
  store_->refusedFile = Path("e.txt");
  Pass();
  EXPECT_EQ(store_->StateOf(Path("d.txt")), "pending");
  EXPECT_EQ(store_->StateOf(Path("e.txt")), "<none>");
  EXPECT_EQ(store_->StateOf(Path("f.txt")), "pending");
  const auto errors = core_->WithMessage("Error adding file to file status store");
  // The failed batch leaves no entry of its own under this message. Just the single write of e.txt
  // does, so a file is not reported twice.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].FieldText("file"), Path("e.txt"));
}

TEST_F(FileDiscoveryTest, MissingFolderEndsThePassWithAnError) {
  // Constructing a discovery for a folder that does not exist is allowed; the error comes from the
  // pass. The trigger still names dir_, but the message shows that the folder given here is the
  // one listed.
  FileDiscovery watcher(logging::Logger(core_), trigger_, Path("gone"), deps_, unmovable_);
  auto pass = watcher.RecordNewFilesOnce(Context::Background());
  ASSERT_FALSE(pass);
  EXPECT_TRUE(core_->Contains("Error getting files from directory '" + Path("gone") + "': open " + Path("gone") +
                              ": no such file or directory"));
}

TEST_F(FileDiscoveryTest, AFailureWithOneFileDoesNotStopThePass) {
  WriteFile(dir_ / "a.txt", "x");
  WriteFile(dir_ / "b.txt", "x");
  // Discovery looks up the record of a file that is not marked pending, and for a.txt this lookup
  // throws instead of returning an error. The exception must be caught per file: b.txt comes after
  // a.txt and is still recorded, and the pass returns success.
  store_->throwOnGet = Path("a.txt");

  Pass();

  const auto panics = core_->WithMessage("store exploded");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].level, logging::Level::Error);
  EXPECT_EQ(panics[0].FieldText("panic"), "store exploded");
  EXPECT_FALSE(panics[0].FieldText("stack_trace").value_or("").empty());
  EXPECT_EQ(store_->StateOf(Path("b.txt")), "pending");
}

TEST_F(FileDiscoveryTest, LoopPicksUpLaterFilesAndEndsOnCancel) {
  const Context ctx = Context::WithCancel(Context::Background());
  auto job = watcher_.Start(nolvo::testing::SharedScheduler(), ctx);

  WriteFile(dir_ / "late.csv", "1,2");
  // The scheduler runs the passes, so the test polls the store until one of them has recorded the
  // file. The fake store's lock makes that reading from another thread possible.
  EXPECT_TRUE(WaitFor([&] { return store_->StateOf(Path("late.csv")) == "pending"; }));

  ctx.Cancel();
  job.Cancel();
  // A pass that failed unexpectedly is logged with the panic's text by its guard.
  for (const auto& entry : core_->Entries()) EXPECT_FALSE(entry.FieldText("panic").has_value()) << entry.message;
}

}  // namespace
// A file is recorded only once its size and modification time stayed the same over two looks at least the
// settle time apart; a change starts the wait again.
TEST_F(FileDiscoveryTest, APendingFileIsRecordedOnceAndAgainOnlyWhenItsRecordWentAway) {
  WriteFile(dir_ / "a.txt", "x");
  WriteFile(dir_ / "b.txt", "x");
  PutRecord("a.txt", "pending");
  Pass();  // records b.txt
  Pass();
  Pass();
  // The one write is b.txt at the first pass. a.txt was pending from the start, and the second and
  // third pass found both pending.
  EXPECT_EQ(store_->addPendingCalls.load(), 1);

  // A file that was not listed at the last read is decided about, although nothing was written.
  WriteFile(dir_ / "c.txt", "x");
  Pass();
  EXPECT_EQ(store_->StateOf(Path("c.txt")), "pending");

  // The user removes a record: the next pass reads again and records the file anew.
  ASSERT_TRUE(store_->Delete(Path("a.txt")));
  // The count is 2 by now, for b.txt and c.txt; recording a.txt anew makes it 3.
  const int added = store_->addPendingCalls.load();
  Pass();
  EXPECT_EQ(store_->addPendingCalls.load(), added + 1);
  EXPECT_EQ(store_->StateOf(Path("a.txt")), "pending");
}

// The fakes, noting the order in which files are recorded.
class OrderedRecorder final : public FakeTriggerDependencies {
 public:
  using FakeTriggerDependencies::FakeTriggerDependencies;
  // Notes the file before the write, so a refused one is listed too.
  Status AddPending(const std::string& file, const domain::TriggerId& id) override {
    added.push_back(file);
    return FakeTriggerDependencies::AddPending(file, id);
  }
  // A pass's files written together, in the order they were decided about.
  Status AddPendingFiles(std::span<const std::string_view> files, const domain::TriggerId& id) override {
    // A failed batch is not noted: RecordPending then writes its files one by one, and AddPending
    // notes each of them. Noting both would list the files twice.
    auto written = FakeTriggerDependencies::AddPendingFiles(files, id);
    if (written) added.insert(added.end(), files.begin(), files.end());
    return written;
  }
  std::vector<std::string> added;
};

// With debug logging every listed file is logged in listing order; without it only the files that are not
// pending are looked at. Both must decide the same files in the same order.
class DecisionOrderTest : public ::testing::TestWithParam<logging::Level> {};

TEST_P(DecisionOrderTest, OnlyFilesNotPendingAreRecordedInListingOrder) {
  TempDir dir;
  const std::string root = dir.str();
  // Names with a space and with bytes outside ASCII are included because the pending records are
  // matched to the listing by name. The shared content holds the end marker, so no PDF is held
  // back.
  for (const char* name : {"z.txt", "b.doc", "a.pdf", "\xc3\xa9t\xc3\xa9.txt", "m n.txt", "old.txt"}) {
    WriteFile(dir / name, "%PDF %%EOF");
  }
  WriteFile(dir / "c.PDF", "%PDF %%EOF");
  // A subfolder is listed by no expectation below: it must not be recorded as a file.
  std::filesystem::create_directory(dir / "processing");
  auto store = std::make_shared<FakeFileStates>();
  auto record = [&](const std::string& file, std::string_view state) {
    domain::FileTaskState r;
    r.File = file;
    r.TriggerId = testing::kTriggerId;
    r.TaskState = std::string(state);
    store->Put(r);
  };
  record(root + "/a.pdf", "pending");
  record(root + "/m n.txt", "pending");
  record(root + "/gone.txt", "pending");          // its file was removed: nothing to decide
  // MarkPending cuts the folder's prefix off the record's path. What remains is
  // "processing/z.txt", which must not match the listed "z.txt", so z.txt is still recorded.
  record(root + "/processing/z.txt", "pending");  // same name one level down: not the listed z.txt
  record(root + "x/b.doc", "pending");            // a folder whose name begins like this one
  record(root + "/old.txt", "completed");         // reset to pending

  OrderedRecorder recorder(store);
  auto core = std::make_shared<logging::MemoryCore>(GetParam());
  // The folder is given with a trailing slash here, yet the expected paths have only one slash
  // before the name.
  FileDiscovery watcher(logging::Logger(core), std::make_shared<SharedTrigger>(MakeTrigger(root)), root + "/",
                           recorder, std::make_shared<UnmovableFiles>(), {.interval = 1ms, .settle = 0s});
  ASSERT_TRUE(watcher.RecordNewFilesOnce(Context::Background()));

  // Listing order goes by extension first and then by name, both compared as bytes: ".PDF" comes
  // before ".doc" and ".txt", so c.PDF stands before b.doc. Among the .txt files the accented name
  // is last, because its first byte is above every ASCII letter.
  EXPECT_EQ(recorder.added, (std::vector<std::string>{root + "/c.PDF", root + "/b.doc", root + "/old.txt",
                                                      root + "/z.txt", root + "/\xc3\xa9t\xc3\xa9.txt"}));
  EXPECT_EQ(store->StateOf(root + "/gone.txt"), "pending");
  EXPECT_EQ(store->StateOf(root + "/a.pdf"), "pending");
  if (GetParam() == logging::Level::Debug) {
    const auto skipped = core->WithMessage("File is already pending task creation");
    // Five pending records were put, but only two of them belong to listed files, and only those
    // are logged.
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].FieldText("file"), root + "/a.pdf");
    EXPECT_EQ(skipped[1].FieldText("file"), root + "/m n.txt");
  } else {
    // Nothing at all is logged at this level, so the entries for the five files just recorded must
    // lie below Info as well.
    EXPECT_TRUE(core->Entries().empty());
  }

  // The next pass finds them all pending.
  ASSERT_TRUE(watcher.RecordNewFilesOnce(Context::Background()));
  EXPECT_EQ(recorder.added.size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(LogLevels, DecisionOrderTest, ::testing::Values(logging::Level::Debug, logging::Level::Info),
                         [](const auto& info) { return std::string(logging::LevelName(info.param)); });

TEST(FileDiscoverySettleTest, AFileIsRecordedOnlyOnceItStoppedChanging) {
  TempDir dir;
  auto core = std::make_shared<logging::MemoryCore>();
  auto store = std::make_shared<FakeFileStates>();
  FakeTriggerDependencies deps(store);
  // A clock moved by hand makes the 3 s wait exact and immediate. The discovery's clock reads this
  // variable by reference, so it is declared before the watcher and outlives it.
  auto now = std::chrono::steady_clock::time_point{};
  FileDiscovery watcher(logging::Logger(core), std::make_shared<SharedTrigger>(MakeTrigger(dir.str())), dir.str(),
                           deps, std::make_shared<UnmovableFiles>(),
                           {.interval = 1ms, .settle = 3s, .clock = [&] { return now; }});
  const std::string path = (dir / "big.csv").string();
  auto pass = [&] { ASSERT_TRUE(watcher.RecordNewFilesOnce(Context::Background())); };

  WriteFile(dir / "big.csv", "half");
  pass();
  EXPECT_EQ(store->StateOf(path), "<none>") << "first look";
  now += 2s;
  pass();
  EXPECT_EQ(store->StateOf(path), "<none>") << "unchanged, but not yet 3 s";

  // The size grows from 4 to 17 bytes, so the change shows even if the file system's modification
  // time is too coarse to differ.
  WriteFile(dir / "big.csv", "half and the rest");  // still being written
  now += 2s;
  pass();
  EXPECT_EQ(store->StateOf(path), "<none>") << "the size changed: the wait starts again";
  now += 2s;
  pass();
  EXPECT_EQ(store->StateOf(path), "<none>");
  // The change was seen at 4 s. At 6 s the file had been stable for 2 s, and at 7 s for exactly 3
  // s, which is enough: the limit is inclusive.
  now += 1s;
  pass();
  EXPECT_EQ(store->StateOf(path), "pending");
  EXPECT_TRUE(core->Contains("File is still changing - no task will be created yet"));
}

// The ledger over the real store in front of discovery, noting which files discovery records and how often the
// ledger reads a trigger's pending paths from the store.
class NotingDependencies final : public app::FileLedger {
 public:
  // The hook captures this object before fullReads is constructed, so it may run only once
  // construction is over.
  NotingDependencies(persistence::FileTaskStateStore& store, persistence::EventsStore& events)
      : app::FileLedger(store, events, {.readPending = [this](const domain::TriggerId&) { ++fullReads; }}) {}
  void RecordPending(std::span<const std::string> files, const domain::TriggerId& id,
                     const Written& written) override {
    // Notes what discovery asked to record, before the outcome is known. Calls qualified with
    // app::FileLedger bypass this and stay out of `added`.
    added.insert(added.end(), files.begin(), files.end());
    app::FileLedger::RecordPending(files, id, written);
  }
  std::vector<std::string> added;
  std::atomic<int> fullReads{0};
};

// Between two passes the records change under discovery, through the ledger or another connection to the
// database. A file whose record stopped being pending must be decided about (and recorded) again: the ledger
// applies its own writes to the pending paths it keeps, and reads them all again only after another program
// wrote (seen at its look).
class RealStoreDiscovery : public ::testing::Test {
 public:
  RealStoreDiscovery() {
    db_ = std::make_unique<persistence::SqliteClient>((dir_ / "agent.db").string(), logging::Logger());
    store_ = std::make_unique<persistence::FileTaskStateStore>(*db_, logging::Logger());
    events_ = std::make_unique<persistence::EventsStore>(*db_, logging::Logger());
    recorder_ = std::make_unique<NotingDependencies>(*store_, *events_);
    std::filesystem::create_directory(folder_);
    for (const char* name : {"a.txt", "b.txt"}) WriteFile(folder_ / name, "x");
    for (int i = 0; i < kMore; ++i) WriteFile(folder_ / fmt::format("n{:02}.txt", i), "x");
  }
  // Connecting waits for SetUp because ASSERT_TRUE cannot be used in a constructor.
  void SetUp() override { ASSERT_TRUE(db_->Connect()); }

  std::string Path(const std::string& name) const { return (folder_ / name).string(); }
  // Runs the statement on a connection of its own, so the ledger is not told of the write. SQLite
  // commits it at once, as no transaction is open, and the next look can see it.
  void Elsewhere(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_->DatabaseFilePath().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  int TimesAdded(const std::string& name) const {
    return static_cast<int>(std::count(recorder_->added.begin(), recorder_->added.end(), Path(name)));
  }
  void State(const std::string& name, std::string_view state, const std::string& movedTo = "") {
    ASSERT_TRUE(recorder_->RecordState({Path(name), std::string(state), "", movedTo}));
  }

  static constexpr int kMore = 40;  // more listed files than a change log would name
  // Each object is built on the ones above it, so they are destroyed from the ledger down to the
  // database, and the folder holding the database file goes last.
  TempDir dir_;
  std::filesystem::path folder_ = dir_ / "watched";
  std::unique_ptr<persistence::SqliteClient> db_;
  std::unique_ptr<persistence::FileTaskStateStore> store_;
  std::unique_ptr<persistence::EventsStore> events_;
  std::unique_ptr<NotingDependencies> recorder_;
};

// A write made between two passes. aRecordedAgain tells whether discovery must record a.txt a
// second time, and readsAllAgain whether the ledger must read the trigger's pending paths from the
// store again.
struct WriteCase {
  const char* name;
  std::function<void(RealStoreDiscovery&)> write;
  bool aRecordedAgain;
  bool readsAllAgain;
};

class WriteBetweenPassesTest : public RealStoreDiscovery, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteBetweenPassesTest, AFileWhoseRecordStoppedBeingPendingIsRecordedAgain) {
  const domain::Trigger trigger = MakeTrigger(folder_.string());
  FileDiscovery discovery(logging::Logger(), std::make_shared<SharedTrigger>(trigger), folder_.string(), *recorder_,
                          std::make_shared<UnmovableFiles>(), {.interval = 1ms, .settle = 0s});
  const auto pass = [&] { ASSERT_TRUE(discovery.RecordNewFilesOnce(Context::Background())); };
  pass();
  ASSERT_EQ(recorder_->added.size(), 2u + kMore);
  recorder_->LookForOtherWrites();  // the first look knows no earlier state of the database
  pass();
  // Taken after the first look and a pass, so that a full read caused by that look is not blamed
  // on the case's write.
  const int reads = recorder_->fullReads;

  GetParam().write(*this);
  // Writes of other connections are noticed only at a look, so it has to stand between the write
  // and the pass.
  recorder_->LookForOtherWrites();
  pass();

  // The first pass noted each file once; a second note means that discovery recorded a.txt anew.
  // b.txt must stay at 1 in all cases, which shows that a change does not spread to its
  // neighbours.
  EXPECT_EQ(TimesAdded("a.txt"), GetParam().aRecordedAgain ? 2 : 1);
  EXPECT_EQ(TimesAdded("b.txt"), 1);
  EXPECT_EQ(recorder_->fullReads > reads, GetParam().readsAllAgain);
  EXPECT_EQ(store_->Get(Path("a.txt")).value().TaskState, "pending");
  EXPECT_EQ(store_->Get(Path("b.txt")).value().TaskState, "pending");
  // The pass after that finds everything pending again.
  const std::size_t added = recorder_->added.size();
  pass();
  EXPECT_EQ(recorder_->added.size(), added);
}

const domain::TriggerId kOtherTrigger{domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};

INSTANTIATE_TEST_SUITE_P(
    Writes, WriteBetweenPassesTest,
    ::testing::Values(
        WriteCase{"NoWrite", [](auto&) {}, false, false},
        WriteCase{"UnrelatedRecordAdded",
                  [](auto& t) {
                    // The qualified call goes past the noting override, so this write does not
                    // appear among the files discovery recorded.
                    const std::vector<std::string> files{"/elsewhere/x.txt"};
                    t.recorder_->app::FileLedger::RecordPending(files, testing::kTriggerId,
                                               [](std::size_t, const Status& s) { ASSERT_TRUE(s); });
                  },
                  false, false},
        WriteCase{"FileOfTheSameNameElsewhere",
                  [](auto& t) { ASSERT_TRUE(t.recorder_->Forget(t.Path("processing/a.txt"))); }, false, false},
        WriteCase{"SetFailed", [](auto& t) { t.State("a.txt", "failed"); }, true, false},
        WriteCase{"Deleted", [](auto& t) { ASSERT_TRUE(t.recorder_->Forget(t.Path("a.txt"))); }, true, false},
        WriteCase{"FailedAndMovedAway", [](auto& t) { t.State("a.txt", "failed", t.Path("failed/a.txt")); }, true,
                  false},
        WriteCase{"RunningUnderItsNewPath",
                  [](auto& t) {
                    // The record moves to the path under "processing", but the test leaves a.txt
                    // itself in the folder. It is then a listed file without a record, so it is
                    // recorded as new.
                    const auto started = t.recorder_->RecordStart(
                        t.Path("a.txt"), domain::EntityId::NewRandom(), t.Path("processing/a.txt"),
                        domain::NewTriggerSuccessEvent(MakeTrigger(t.folder_.string()), domain::EntityId::NewRandom(),
                                                       "a.txt"));
                    ASSERT_TRUE(started.running);
                  },
                  true, false},
        WriteCase{"PendingUnderAnotherTrigger",
                  [](auto& t) {
                    // The record leaves this trigger's pending paths but is still pending, now
                    // under kOtherTrigger. Discovery must leave it alone: a pending record counts
                    // whichever trigger it belongs to.
                    const std::vector<std::string> files{t.Path("a.txt")};
                    t.recorder_->app::FileLedger::RecordPending(files, kOtherTrigger,
                                               [](std::size_t, const Status& s) { ASSERT_TRUE(s); });
                  },
                  false, false},
        WriteCase{"CompletedByAnotherConnection",
                  [](auto& t) {
                    t.Elsewhere(fmt::format("UPDATE files_state SET task_state = 'completed' WHERE file = '{}'",
                                            t.Path("a.txt")));
                  },
                  true, true},
        WriteCase{
            "DeletedByAnotherConnection",
            [](auto& t) { t.Elsewhere(fmt::format("DELETE FROM files_state WHERE file = '{}'", t.Path("a.txt"))); },
            true, true},
        WriteCase{"FailedAmongManyWrites",
                  [](auto& t) {
                    // The change to a.txt comes first and 70 writes about other paths follow. It
                    // must neither be lost among them nor force a full read.
                    t.State("a.txt", "failed");
                    for (int i = 0; i < 70; ++i) ASSERT_TRUE(t.recorder_->Forget(fmt::format("/elsewhere/{}.txt", i)));
                  },
                  true, false},
        WriteCase{"FailedAmongManyListedFiles",
                  [](auto& t) {
                    // Together with a.txt, 41 of the 42 files stop being pending in one go, and
                    // still the ledger must follow its own writes without reading everything
                    // again. Only b.txt stays pending.
                    for (int i = 0; i < RealStoreDiscovery::kMore; ++i) {
                      t.State(fmt::format("n{:02}.txt", i), "completed");
                    }
                    t.State("a.txt", "failed");
                  },
                  true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace nolvo::triggers
