/*
 * Checks that the pending paths a ledger holds for a trigger stay in step with a real SQLite
 * database, and that waiting creators are woken at the right moments. The fixture counts how often
 * the ledger reads the store, so a test can tell a list kept up to date by the write itself from
 * one that was read again. Writes reach the database in three ways: through the ledger, straight
 * through the store, and over a second connection that stands for another program. Those of the
 * second connection show up only after LookForOtherWrites. Most tests run a table of steps on one
 * ledger, so the order of the steps matters.
 */
#include "app/file_ledger.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "persistence/sqlite_client.h"
#include "support/test_support.h"

namespace nolvo::app {
namespace {

using nolvo::testing::TempDir;
using Paths = std::vector<std::string>;

// Constants of one source file are initialised from top to bottom, so kMovedTrigger, which copies
// this trigger's id, has to stay below it.
const domain::TriggerId kTrigger{domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};
const domain::TriggerId kOther{domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};
// The same trigger under another project: records match on the trigger's own id.
const domain::TriggerId kMovedTrigger{domain::EntityId::NewRandom(), kTrigger.TriggerId};

// The ledger over the real stores on a database of its own. `duringRead` runs once, between the ledger's read of
// a trigger's pending paths from the store and its keeping them.
class FileLedgerTest : public ::testing::Test {
 public:
  void SetUp() override {
    client_ = std::make_unique<persistence::SqliteClient>((dir_ / "agent.db").string(), logging::Logger());
    ASSERT_TRUE(client_->Connect());
    store_ = std::make_unique<persistence::FileTaskStateStore>(*client_, logging::Logger());
    events_ = std::make_unique<persistence::EventsStore>(*client_, logging::Logger());
    ledger_ = std::make_unique<FileLedger>(*store_, *events_,
                                           FileLedgerOptions{.readPending = [this](const domain::TriggerId&) {
                                             // Counts the reads for all triggers together: a first
                                             // read for kOther raises the number just as one for
                                             // kTrigger does.
                                             ++storeReads_;
                                             // The hook is emptied before it is called, so it
                                             // interrupts a single read. Were it still set, the
                                             // next read would be interrupted as well and the test
                                             // could never see a read that is kept.
                                             if (auto write = std::exchange(duringRead_, nullptr)) write();
                                           }});
  }

  // Asks the ledger and not the store, so a test sees what a creator would be given. Each path is
  // copied into a string, because the view is handed over only for the callback.
  Paths Pending(const domain::TriggerId& trigger = kTrigger) {
    Paths paths;
    EXPECT_TRUE(ledger_->ForEachPending(trigger, [&](std::string_view path) { paths.emplace_back(path); }));
    return paths;
  }
  void Add(const Paths& files, const domain::TriggerId& trigger = kTrigger) {
    ledger_->RecordPending(files, trigger, [](std::size_t, const Status& added) { ASSERT_TRUE(added); });
  }
  // Running and event are separate outcomes, since the record can be stored while its event is
  // not. A failed assertion here leaves only this helper; the calling test goes on.
  void Start(const std::string& file, const std::string& movedTo = "") {
    const auto recorded = ledger_->RecordStart(file, domain::EntityId::NewRandom(), movedTo,
                                               domain::NewTriggerSuccessEvent({}, domain::EntityId::NewRandom(), "x"));
    ASSERT_TRUE(recorded.running);
    ASSERT_TRUE(recorded.event);
  }
  void State(const std::string& file, std::string_view state, const std::string& movedTo = "") {
    ASSERT_TRUE(ledger_->RecordState({file, std::string(state), "", movedTo}));
  }
  // A write of another program, on a connection of its own.
  void Elsewhere(const std::string& sql) const {
    // The ledger is not told of this write, as it goes past both the ledger and its connection.
    // sqlite3_exec runs every statement in the text, so one call can hold several separated by
    // semicolons. The error text belongs to the connection and must be read before it is closed.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(client_->DatabaseFilePath().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // Members are destroyed in reverse order: the ledger goes before the stores it refers to, the
  // stores before their client, and the directory after the connection to the database in it.
  TempDir dir_;
  std::unique_ptr<persistence::SqliteClient> client_;
  std::unique_ptr<persistence::FileTaskStateStore> store_;
  std::unique_ptr<persistence::EventsStore> events_;
  std::unique_ptr<FileLedger> ledger_;
  int storeReads_ = 0;
  std::function<void()> duringRead_;
};

// Every write of this process reaches the pending paths at once, and they are read from the store only once.
TEST_F(FileLedgerTest, OwnWritesAreSeenAtOnceWithoutReadingTheStoreAgain) {
  ASSERT_TRUE(store_->AddPending("/in/old.pdf", kTrigger));  // before the ledger's first read
  // This is the one store read that the whole table below is allowed; it also shows that a record
  // older than the ledger's first read is found.
  EXPECT_EQ(Pending(), Paths{"/in/old.pdf"});

  struct Step {
    const char* what;
    std::function<void(FileLedgerTest&)> write;
    Paths pending;  // of kTrigger afterwards, in byte order
  };
  // Each step starts from what the one before left behind. For example, a.pdf leaves the list when
  // it is started, lives on as /in/processing/a.pdf, becomes pending again when recorded under
  // that path, and leaves once more when set to running.
  const std::vector<Step> steps = {
      {"a pass's new files",
       [](auto& t) {
         t.Add({"/in/b.pdf", "/in/a.pdf"});
       },
       {"/in/a.pdf", "/in/b.pdf", "/in/old.pdf"}},
      {"a task started, the file moved",
       [](auto& t) { t.Start("/in/a.pdf", "/in/processing/a.pdf"); },
       {"/in/b.pdf", "/in/old.pdf"}},
      {"a rejected file filed away",
       [](auto& t) { t.State("/in/b.pdf", "failed", "/in/failed/b.pdf"); },
       {"/in/old.pdf"}},
      {"a record forgotten", [](auto& t) { ASSERT_TRUE(t.ledger_->Forget("/in/old.pdf")); }, {}},
      {"the same trigger under another project", [](auto& t) { t.Add({"/in/c.pdf"}, kMovedTrigger); }, {"/in/c.pdf"}},
      {"a file taken over by another trigger", [](auto& t) { t.Add({"/in/c.pdf"}, kOther); }, {}},
      {"a known file recorded again", [](auto& t) { t.Add({"/in/processing/a.pdf"}); }, {"/in/processing/a.pdf"}},
      {"a cycle's states together",
       [](auto& t) {
         // No record exists for /in/none.pdf, yet its outcome must be a success too, and the path
         // must not turn up among the pending ones.
         t.ledger_->RecordStates(std::vector<domain::StateChange>{{"/in/processing/a.pdf", "running", "", ""},
                                                                  {"/in/none.pdf", "failed", "", ""}},
                                 [](std::size_t, const Status& set) { ASSERT_TRUE(set); });
       },
       {}},
  };
  for (const Step& step : steps) {
    step.write(*this);
    EXPECT_EQ(Pending(), step.pending) << step.what;
    EXPECT_EQ(storeReads_, 1) << step.what;
  }
  // The takeover moved c.pdf rather than copying it: it is gone from kTrigger's list and found in
  // this one.
  EXPECT_EQ(Pending(kOther), Paths{"/in/c.pdf"});
}

// What another program wrote is not known until the look; after it every trigger's paths are read again.
TEST_F(FileLedgerTest, AnotherProgramsWriteIsSeenAfterTheLook) {
  Add({"/in/a.pdf"});
  EXPECT_EQ(Pending(), Paths{"/in/a.pdf"});
  ledger_->LookForOtherWrites();  // the first look knows no earlier state of the database
  EXPECT_EQ(Pending(), Paths{"/in/a.pdf"});
  // Counting starts here, so the test does not depend on whether the first look caused a read.
  const int reads = storeReads_;

  ledger_->LookForOtherWrites();
  EXPECT_EQ(Pending(), Paths{"/in/a.pdf"});
  EXPECT_EQ(storeReads_, reads) << "nothing written elsewhere: nothing read again";

  Elsewhere(fmt::format(
      "INSERT INTO files_state (file, project_id, trigger_id, task_id, task_created_at, task_state, "
      "task_client_action, task_state_update_time) VALUES ('/in/b.pdf', '{}', '{}', '', '', 'pending', '', '')",
      kTrigger.ProjectId.String(), kTrigger.TriggerId.String()));
  // The two outside writes pull in opposite directions: b.pdf should appear and a.pdf vanish. One
  // look covers both, at the price of a single further read.
  Elsewhere("UPDATE files_state SET task_state = 'completed' WHERE file = '/in/a.pdf'");
  EXPECT_EQ(Pending(), Paths{"/in/a.pdf"}) << "before the look";
  ledger_->LookForOtherWrites();
  EXPECT_EQ(Pending(), Paths{"/in/b.pdf"});
  EXPECT_EQ(storeReads_, reads + 1);
}

// A write that lands between the read of the store and its keeping is not lost: the read is not kept, and the
// next reader reads again.
struct Interleaving {
  const char* name;
  std::function<void(FileLedgerTest&)> write;
  Paths pendingAfter;
};

class WriteDuringReadTest : public FileLedgerTest, public ::testing::WithParamInterface<Interleaving> {};

TEST_P(WriteDuringReadTest, IsSeenByTheNextReader) {
  // Written through the store, so the ledger has read nothing yet and the first Pending() below is
  // the read that gets interrupted.
  ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger));
  duringRead_ = [this] { GetParam().write(*this); };
  const Paths first = Pending();
  EXPECT_EQ(first, Paths{"/in/a.pdf"}) << "as of the read";
  EXPECT_EQ(Pending(), GetParam().pendingAfter);
  EXPECT_EQ(Pending(), GetParam().pendingAfter) << "kept once read without a write in between";
  // The first call reads and is interrupted, the second reads again and is kept, the third is
  // answered without the store: two reads for three calls.
  EXPECT_EQ(storeReads_, 2);
}

// These lambdas stand outside any test class, so they reach ledger_ and store_ only because the
// fixture's members are public.
INSTANTIATE_TEST_SUITE_P(
    Writes, WriteDuringReadTest,
    ::testing::Values(Interleaving{"BecamePending", [](auto& t) { t.Add({"/in/b.pdf"}); }, {"/in/a.pdf", "/in/b.pdf"}},
                      Interleaving{"Started", [](auto& t) { t.Start("/in/a.pdf", "/in/processing/a.pdf"); }, {}},
                      Interleaving{"Forgotten", [](auto& t) { ASSERT_TRUE(t.ledger_->Forget("/in/a.pdf")); }, {}},
                      Interleaving{"PendingElsewhere", [](auto& t) { t.Add({"/in/a.pdf"}, kOther); }, {}},
                      Interleaving{"PutBackByTheService",
                                   [](auto& t) {
                                     // The record is made and set running past the ledger, which
                                     // leaves the change back to pending as the only ledger write
                                     // during the read.
                                     ASSERT_TRUE(t.store_->AddPending("/in/c.pdf", kTrigger));
                                     ASSERT_TRUE(t.store_->SetRunningState("/in/c.pdf", domain::EntityId::NewRandom()));
                                     t.State("/in/c.pdf", "pending");
                                   },
                                   {"/in/a.pdf", "/in/c.pdf"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A logical step is one write; when the joint write fails, each item is written by itself and reports its own
// outcome, and only what was stored reaches the pending paths.
TEST_F(FileLedgerTest, AStepIsOneWriteAndAfterItFailedEachItemIsWrittenAlone) {
  EXPECT_EQ(Pending(), Paths{});
  int woken = 0;
  auto wake = ledger_->WakeWhenPending(kTrigger, [&] { ++woken; });
  // The triggers live in the database, so they also fire for the ledger's own connection. The
  // first refuses to insert e.pdf; the second refuses f.pdf only when its state becomes failed, so
  // f.pdf can still be recorded as pending and started later.
  Elsewhere(
      "CREATE TRIGGER refuse_e BEFORE INSERT ON files_state WHEN NEW.file = '/in/e.pdf' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_f BEFORE UPDATE ON files_state WHEN NEW.file = '/in/f.pdf' "
      "AND NEW.task_state = 'failed' BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  std::vector<bool> added;
  ledger_->RecordPending(Paths{"/in/d.pdf", "/in/e.pdf", "/in/f.pdf"}, kTrigger,
                         [&](std::size_t i, const Status& written) {
                           // Outcomes must come in the order of the files, one for each: the index
                           // equals the number already received.
                           EXPECT_EQ(i, added.size());
                           added.push_back(written.has_value());
                         });
  EXPECT_EQ(added, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(Pending(), (Paths{"/in/d.pdf", "/in/f.pdf"}));
  // Two files were stored, each by itself, but the call wakes the creator once.
  EXPECT_EQ(woken, 1);

  std::vector<bool> set;
  ledger_->RecordStates(
      std::vector<domain::StateChange>{{"/in/d.pdf", "failed", "", ""}, {"/in/f.pdf", "failed", "", ""}},
      [&](std::size_t, const Status& written) { set.push_back(written.has_value()); });
  EXPECT_EQ(set, (std::vector<bool>{true, false}));
  EXPECT_EQ(Pending(), Paths{"/in/f.pdf"});
  EXPECT_EQ(store_->Get("/in/d.pdf").value().TaskState, "failed");

  // The record and its event: the record stands without the event when only the event cannot be stored.
  Elsewhere("DROP TABLE events");
  // The refusal of f.pdf does not apply here, as the state becomes running and not failed.
  const auto started = ledger_->RecordStart("/in/f.pdf", domain::EntityId::NewRandom(), "/in/processing/f.pdf",
                                            domain::NewTriggerSuccessEvent({}, domain::EntityId::NewRandom(), "f"));
  EXPECT_TRUE(started.running);
  EXPECT_FALSE(started.event);
  EXPECT_EQ(store_->Get("/in/processing/f.pdf").value().TaskState, "running");
  EXPECT_EQ(Pending(), Paths{});
  EXPECT_EQ(woken, 1);
}

// Creators are woken exactly when a record of their trigger may have become pending.
TEST_F(FileLedgerTest, WakesTheCreatorsOfATriggerWhenOneOfItsRecordsBecamePending) {
  // A name that was not woken has no entry, so an empty map in a step means that nobody was woken.
  std::map<std::string, int> woken;
  auto own = ledger_->WakeWhenPending(kTrigger, [&] { ++woken["own"]; });
  auto sameTrigger = ledger_->WakeWhenPending(kMovedTrigger, [&] { ++woken["same trigger"]; });
  auto other = ledger_->WakeWhenPending(kOther, [&] { ++woken["other"]; });
  // Prepared past the ledger as a running record, for the later step in which the service puts it
  // back to pending.
  ASSERT_TRUE(store_->AddPending("/in/r.pdf", kTrigger));
  ASSERT_TRUE(store_->SetRunningState("/in/r.pdf", domain::EntityId::NewRandom()));
  ledger_->LookForOtherWrites();  // the first look wakes everyone: it cannot tell what happened before it
  woken.clear();

  struct Step {
    const char* what;
    std::function<void(FileLedgerTest&)> write;
    std::map<std::string, int> woken;
  };
  // The look without outside writes follows three writes by the ledger itself and must wake
  // nobody: its own writes do not count as another program's. Putting r.pdf back wakes the
  // creators of kOther too, although the record is kTrigger's; the change passed in names a file
  // and no trigger.
  const std::vector<Step> steps = {
      {"discovery recorded files",
       [](auto& t) {
         t.Add({"/in/a.pdf", "/in/b.pdf"});
       },
       {{"own", 1}, {"same trigger", 1}}},
      {"a task started", [](auto& t) { t.Start("/in/a.pdf", "/in/processing/a.pdf"); }, {}},
      {"a file failed", [](auto& t) { t.State("/in/b.pdf", "failed"); }, {}},
      {"a record forgotten", [](auto& t) { ASSERT_TRUE(t.ledger_->Forget("/in/b.pdf")); }, {}},
      {"a look without writes elsewhere", [](auto& t) { t.ledger_->LookForOtherWrites(); }, {}},
      {"the service put a task back",
       [](auto& t) { t.State("/in/r.pdf", "pending"); },
       {{"own", 1}, {"same trigger", 1}, {"other", 1}}},
      {"another program wrote",
       [](auto& t) {
         // This changes no task state, yet everyone is woken: a write elsewhere is enough,
         // whatever it touched.
         t.Elsewhere("UPDATE files_state SET task_client_action = 'x'");
         t.ledger_->LookForOtherWrites();
       },
       {{"own", 1}, {"same trigger", 1}, {"other", 1}}},
      {"another trigger's file", [](auto& t) { t.Add({"/in/o.pdf"}, kOther); }, {{"other", 1}}},
  };
  for (const Step& step : steps) {
    woken.clear();
    step.write(*this);
    EXPECT_EQ(woken, step.woken) << step.what;
  }

  woken.clear();
  // The registration lasts as long as its handle, which is why the tests keep the returned value
  // in a variable. The other handle for the same trigger goes on working.
  own.reset();
  Add({"/in/late.pdf"});
  EXPECT_EQ(woken, (std::map<std::string, int>{{"same trigger", 1}})) << "a dropped handle is not woken";
}

}  // namespace
}  // namespace nolvo::app
