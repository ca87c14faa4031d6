/*
 * Exercises the store that keeps one row per watched file in files_state, mostly by calling it and
 * then reading the raw table or SQLite's query plan. A file enters as pending without a task, gets
 * a task and a creation time when it starts running, and then takes whatever state it is given.
 * The lists, the clean-up of old records and the start-up reads all select on that state and on
 * the two times. Tests set the clock before a write to choose those times, so the order of SetNow
 * and the store calls matters. Later fixtures build on the first one to add old records or an
 * events store that shares the connection.
 */
#include "persistence/file_task_state_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include "support/test_scheduler.h"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "database_fixture.h"
#include "persistence/db_time.h"
#include "persistence/events_store.h"
#include "persistence/indexes.h"

namespace nolvo::persistence {
namespace {

using namespace std::string_literals;
using domain::EntityId;
using domain::TriggerId;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;

// Runs `sql` on a connection of its own, as another process would.
void ExecElsewhere(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT needs a void function and leaves only this helper, so the calling test goes on after a
  // failure here.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

EntityId Id(const char* shortForm) { return domain::NewEntityIdFrom(shortForm).value(); }

// The ids are in short form. The rows inserted by hand below use the long form of the same ids:
// 6ba7b810-9dad-11d1-80b4-00c04fd430c8 for the project and 00000000-0000-0000-0000-000000000001
// for the trigger.
const TriggerId kTrigger{Id("a6e4EJ2tEdGAtADAT9QwyA"), Id("AAAAAAAAAAAAAAAAAAAAAQ")};
// Shares its project with kTrigger and differs only in the trigger's own id.
const TriggerId kOtherTrigger{Id("a6e4EJ2tEdGAtADAT9QwyA"), Id("AAAAAAAAAAAAAAAAAAAAAg")};
const EntityId kTask = Id("BBBBBBBBBBBBBBBBBBBBBA");

class FileTaskStateStoreTest : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    FileTaskStateStoreOptions options;
    options.clock = FixedClock();
    options.cleanupInterval = std::chrono::milliseconds(5);
    // The store gets the fixture's clock, so the times it writes are those last passed to SetNow.
    store_ = std::make_unique<FileTaskStateStore>(*client_, log_, options);
  }

  // A record with a task in `state`, created at the clock's time.
  void AddWithState(const std::string& file, std::string_view state, const TriggerId& trigger = kTrigger) {
    ASSERT_TRUE(store_->AddPending(file, trigger).has_value());
    // The step through running gives the record a task id and a creation time, which SetState does
    // not set. A record made here therefore has a task, whatever state it ends in.
    ASSERT_TRUE(store_->SetRunningState(file, EntityId::NewRandom()).has_value());
    ASSERT_TRUE(store_->SetState(file, state, "").has_value());
  }

  // Keeps the order of the list, so tests that do not care about order sort the result themselves.
  // A failed list is reported as a failure and then treated as empty, which lets the test run on.
  std::vector<std::string> Files(const Result<std::vector<domain::FileTaskState>>& list) {
    EXPECT_TRUE(list.has_value()) << list.error().Text();
    std::vector<std::string> files;
    for (const auto& s : list.value_or(std::vector<domain::FileTaskState>{})) files.push_back(s.File);
    return files;
  }

  std::unique_ptr<FileTaskStateStore> store_;
};

TEST_F(FileTaskStateStoreTest, AddPendingRecordsAPendingFileWithoutTask) {
  ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger).has_value());

  auto got = store_->Get("/in/a.pdf");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->File, "/in/a.pdf");
  EXPECT_EQ(got->TriggerId, kTrigger);
  EXPECT_TRUE(got->TaskId.IsZero());
  EXPECT_TRUE(got->TaskCreatedAt.IsZero());
  EXPECT_EQ(got->TaskState, "pending");
  EXPECT_EQ(got->TaskClientAction, "");
  EXPECT_TRUE(got->TaskStateUpdateTime.Identical(now_));
  // Looks at the raw row to fix the stored format: a missing task is empty text and not NULL, a
  // missing creation time is year 1, and the update time keeps its half second and its +02:00
  // offset.
  EXPECT_EQ(Query("SELECT project_id, trigger_id, typeof(task_id), task_id, task_created_at, task_state_update_time "
                  "FROM files_state"),
            "a6e4EJ2tEdGAtADAT9QwyA|AAAAAAAAAAAAAAAAAAAAAQ|text||0001-01-01 00:00:00+00:00|"
            "2024-05-01 10:20:30.5+02:00\n");
}

TEST_F(FileTaskStateStoreTest, AddPendingResetsAKnownFileAndForgetsItsTask) {
  AddWithState("/in/a.pdf", "completed");
  // The row already has a task and a creation time; both must be cleared and the trigger replaced.
  // The count of 1 below shows that the row was reused and no second one added.
  ASSERT_TRUE(store_->AddPending("/in/a.pdf", kOtherTrigger).has_value());

  auto got = store_->Get("/in/a.pdf");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->TaskState, "pending");
  EXPECT_TRUE(got->TaskId.IsZero());
  EXPECT_TRUE(got->TaskCreatedAt.IsZero());
  EXPECT_EQ(got->TriggerId, kOtherTrigger);
  EXPECT_EQ(Query("SELECT count(*) FROM files_state"), "1\n");
}

TEST_F(FileTaskStateStoreTest, SetRunningStateAndSetStateWriteTheirColumns) {
  ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger).has_value());
  // Each step moves the clock by five seconds, so the creation time and the update time cannot be
  // mistaken for each other.
  const Time created = now_.Add(std::chrono::seconds(5));
  SetNow(created);
  ASSERT_TRUE(store_->SetRunningState("/in/a.pdf", kTask).has_value());

  auto running = store_->Get("/in/a.pdf");
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->TaskState, "running");
  EXPECT_EQ(running->TaskId, kTask);
  EXPECT_TRUE(running->TaskCreatedAt.Identical(created));
  EXPECT_FALSE(running->TaskStateUpdateTime.Identical(created)) << "the update time is SetState's";

  const Time updated = created.Add(std::chrono::seconds(5));
  SetNow(updated);
  ASSERT_TRUE(store_->SetState("/in/a.pdf", "pending:start_client_action", "export").has_value());
  auto waiting = store_->Get("/in/a.pdf");
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->TaskState, "pending:start_client_action");
  EXPECT_EQ(waiting->TaskClientAction, "export");
  EXPECT_TRUE(waiting->TaskStateUpdateTime.Identical(updated));
  // SetState moves the update time only; the creation time still belongs to the start of the task.
  EXPECT_TRUE(waiting->TaskCreatedAt.Identical(created));

  // An empty action is written like any other value, so it clears the "export" of the previous
  // step.
  ASSERT_TRUE(store_->SetState("/in/a.pdf", "completed", "").has_value());
  EXPECT_EQ(store_->Get("/in/a.pdf")->TaskClientAction, "");
}

TEST_F(FileTaskStateStoreTest, UpdatesOfAnUnknownFileChangeNothing) {
  ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger).has_value());
  // The whole row is kept as text, so a change to any column would show. Updates and deletes that
  // match no row succeed; callers cannot tell from the result that the file was unknown.
  const std::string before = Query("SELECT * FROM files_state");

  EXPECT_TRUE(store_->SetState("/in/other.pdf", "completed", "").has_value());
  EXPECT_TRUE(store_->SetRunningState("/in/other.pdf", kTask).has_value());
  EXPECT_TRUE(store_->Delete("/in/other.pdf").has_value());
  EXPECT_EQ(Query("SELECT * FROM files_state"), before);
}

TEST_F(FileTaskStateStoreTest, LookupsOfUnknownRecordsAreNotFoundAndLogNothing) {
  auto byFile = store_->Get("/in/missing.pdf");
  ASSERT_FALSE(byFile.has_value());
  EXPECT_TRUE(Is(byFile.error(), ErrFileTaskStateNotFound));
  EXPECT_EQ(byFile.error().Text(), "File task state not found");

  auto byTask = store_->GetByTaskId(kTask);
  ASSERT_FALSE(byTask.has_value());
  EXPECT_TRUE(Is(byTask.error(), ErrFileTaskStateNotFound));
  // Not finding a record is an expected answer and stays out of the log, unlike the database
  // failures tested further down.
  EXPECT_TRUE(core_->Entries().empty());
}

TEST_F(FileTaskStateStoreTest, GetByTaskIdFindsTheFileOfTheTask) {
  ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger).has_value());
  // A second file without a task makes sure the lookup selects by task id and does not just return
  // the first row.
  ASSERT_TRUE(store_->AddPending("/in/b.pdf", kTrigger).has_value());
  ASSERT_TRUE(store_->SetRunningState("/in/b.pdf", kTask).has_value());

  auto got = store_->GetByTaskId(kTask);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->File, "/in/b.pdf");
}

TEST_F(FileTaskStateStoreTest, PathsAreBoundNotPastedIntoSql) {
  // The names hold a single quote, a complete SQL statement, double quotes, and the LIKE wildcards
  // % and _. Each must be stored and found as plain text.
  const std::vector<std::string> files = {"/in/it's.pdf", "/in/x'; DROP TABLE files_state; --.pdf",
                                          "/in/\"quoted\" name.pdf", "/in/100% ok_.pdf"};
  for (const auto& f : files) ASSERT_TRUE(store_->AddPending(f, kTrigger).has_value()) << f;
  for (const auto& f : files) {
    ASSERT_TRUE(store_->SetState(f, "running", "a'b").has_value()) << f;
    auto got = store_->Get(f);
    ASSERT_TRUE(got.has_value()) << f;
    EXPECT_EQ(got->File, f);
    EXPECT_EQ(got->TaskClientAction, "a'b");
  }
  EXPECT_EQ(Query("SELECT count(*) FROM files_state"), "4\n");
  // A LIKE-style pattern must not match other rows either.
  EXPECT_TRUE(Is(store_->Get("/in/%").error(), ErrFileTaskStateNotFound));
  // This is the name with DROP TABLE in it: exactly its own row goes, and the other three stay.
  ASSERT_TRUE(store_->Delete(files[1]).has_value());
  EXPECT_EQ(Query("SELECT count(*) FROM files_state"), "3\n");
}

TEST_F(FileTaskStateStoreTest, PendingForTriggerMatchesTheTriggersOwnIdAndPendingOnly) {
  // Only the trigger's own id is compared, so /in/b.pdf is listed for kTrigger although its
  // project differs. /in/c.pdf is left out by its trigger and /in/d.pdf by its state.
  const TriggerId sameTriggerOtherProject{Id("CCCCCCCCCCCCCCCCCCCCCA"), kTrigger.TriggerId};
  ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger).has_value());
  ASSERT_TRUE(store_->AddPending("/in/b.pdf", sameTriggerOtherProject).has_value());
  ASSERT_TRUE(store_->AddPending("/in/c.pdf", kOtherTrigger).has_value());
  AddWithState("/in/d.pdf", "running");

  auto files = Files(store_->GetAllPendingForTrigger(kTrigger));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"/in/a.pdf", "/in/b.pdf"}));
}

TEST_F(FileTaskStateStoreTest, PendingFilesOfATriggerAreVisitedInByteOrderFromTheIndex) {
  // Added out of order on purpose. In byte order B (0x42) comes before a (0x61), b (0x62) and s
  // (0x73), and the two-byte character, starting with 0xC3, comes last.
  for (const char* file : {"/in/b.pdf", "/in/B.pdf", "/in/a b.pdf", "/in/\xc3\xa9.pdf", "/in/sub/a.pdf"}) {
    ASSERT_TRUE(store_->AddPending(file, kTrigger).has_value());
  }
  ASSERT_TRUE(store_->AddPending("/in/c.pdf", kOtherTrigger).has_value());
  AddWithState("/in/d.pdf", "running");
  AddWithState("/in/e.pdf", "completed");

  std::vector<std::string> visited;
  // The name arrives as a view, so it is copied into a string of its own before the callback
  // returns.
  ASSERT_TRUE(store_->ForEachPendingFile(kTrigger, [&](std::string_view file) { visited.emplace_back(file); }));
  EXPECT_EQ(visited,
            (std::vector<std::string>{"/in/B.pdf", "/in/a b.pdf", "/in/b.pdf", "/in/sub/a.pdf", "/in/\xc3\xa9.pdf"}));
  // SQLite uses a partial index only when the query's condition implies the index's, hence the
  // repeated kOpenFileTasks. A covering index answers without reading the table rows, and a TEMP
  // B-TREE in the plan would mean a separate sort for ORDER BY.
  const std::string plan = Query(fmt::format(
      "EXPLAIN QUERY PLAN SELECT file FROM files_state WHERE {} AND task_state == 'pending' AND trigger_id == 'x' "
      "ORDER BY file",
      kOpenFileTasks));
  EXPECT_NE(plan.find("COVERING INDEX files_state_unfinished"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// A database keeps the index of unfinished records under the condition it was created with, and a query uses
// it only when it repeats that text: the text written from the task states must stay the one databases hold.
TEST(OpenFileTasksTest, TheConditionIsTheTextDatabasesHoldTheIndexUnder) {
  EXPECT_EQ(kOpenFileTasks,
            "task_state <> 'completed' AND task_state <> 'failed' AND task_state <> 'timed-out' AND "
            "task_state <> 'cancelled'");
}

// A temporary table costs SQLite a page cache of its own, allocated and freed each time: on the path of every
// upload and every idle pass it dominated the database's share of the work.
TEST_F(FileTaskStateStoreTest, RecordWritesAndOpenFileReadsBuildNoTemporaryTable) {
  ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger).has_value());
  const std::string open(kOpenFileTasks);
  // The statements are written out here and not taken from the store, so a change to the store's
  // SQL has to be repeated in this list. The s suffix gives all elements the std::string type that
  // the two concatenated ones have.
  for (const std::string& statement : {
           "UPDATE files_state SET file = '/in/processing/a.pdf', task_state = 'running' WHERE file = '/in/a.pdf'"s,
           "UPDATE files_state SET task_state = 'completed' WHERE file = '/in/a.pdf'"s,
           "INSERT INTO files_state (file, project_id, task_created_at, task_state, task_state_update_time) "
           "VALUES ('/in/b.pdf', 'p', '', 'pending', '')"s,
           "SELECT file FROM files_state WHERE " + open + " AND task_state == 'pending' AND trigger_id == 'x'",
           "SELECT file FROM files_state WHERE " + open,
       }) {
    // EXPLAIN lists the program SQLite would run without running it, so the rows stay untouched.
    // OpenEphemeral is the instruction that opens a temporary table.
    EXPECT_EQ(Query("EXPLAIN " + statement).find("OpenEphemeral"), std::string::npos) << statement;
  }
}

TEST_F(FileTaskStateStoreTest, TheDatabaseVersionMovesWithAnotherProgramsWritesOnly) {
  // A failed read is reported and replaced by a default version, so the comparisons after it still
  // run.
  const auto version = [&] {
    auto v = store_->ReadDatabaseVersion();
    EXPECT_TRUE(v.has_value());
    return v.value_or(DatabaseVersion{});
  };
  DatabaseVersion last = version();
  // The order matters: SetRunningState also moves the record to /in/p/a.pdf, so Delete has to use
  // the new name to hit a row. A write that matched nothing would prove nothing about the version.
  const std::vector<std::pair<const char*, std::function<void()>>> own = {
      {"AddPending", [&] { ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger).has_value()); }},
      {"SetState", [&] { ASSERT_TRUE(store_->SetState("/in/a.pdf", "failed", "").has_value()); }},
      {"SetRunningState", [&] { ASSERT_TRUE(store_->SetRunningState("/in/a.pdf", kTask, "/in/p/a.pdf").has_value()); }},
      {"Delete", [&] { ASSERT_TRUE(store_->Delete("/in/p/a.pdf").has_value()); }},
  };
  for (const auto& [what, write] : own) {
    write();
    EXPECT_EQ(version(), last) << what;
  }
  // The same database file, but through another connection: that is the difference the version has
  // to show.
  ExecElsewhere(client_->DatabaseFilePath(),
                "INSERT INTO files_state (file, project_id, task_created_at, task_state, task_state_update_time) "
                "VALUES ('/in/b.pdf', 'p', '', 'pending', '')");
  const DatabaseVersion moved = version();
  EXPECT_NE(moved, last) << "another connection wrote";
  // Reading the version must not move it, or a caller that compares versions would see a change
  // each time.
  EXPECT_EQ(version(), moved) << "a second look without writes";
}

TEST_F(FileTaskStateStoreTest, StartUpReadsTheRecordedTriggersAndOnlyTheRecordsThatMayMove) {
  // The two finished kinds differ at start-up: "failed" is still read back, "completed" is not.
  AddWithState("/in/a.pdf", "failed");
  AddWithState("/in/b.pdf", "completed");
  AddWithState("/in/c.pdf", "running", kOtherTrigger);
  ASSERT_TRUE(store_->AddPending("/in/d.pdf", kTrigger).has_value());
  // The same trigger written in the long form by an older release.
  Exec(
      "INSERT INTO files_state VALUES ('/in/e.pdf', '6ba7b810-9dad-11d1-80b4-00c04fd430c8', "
      "'00000000-0000-0000-0000-000000000001', '', '2024-05-01 10:20:30+02:00', 'timed-out', '', "
      "'2024-05-01T10:20:30Z')");

  auto ids = store_->GetRecordedTriggerIds();
  ASSERT_TRUE(ids.has_value()) << ids.error().Text();
  // Five rows give two ids. The long-form row names the same trigger as kTrigger, so duplicates
  // have to be judged by the parsed id and not by the stored text.
  ASSERT_EQ(ids->size(), 2u);
  for (const auto& id : {kTrigger, kOtherTrigger}) EXPECT_NE(std::find(ids->begin(), ids->end(), id), ids->end());

  // Left out are /in/b.pdf, completed, and /in/d.pdf, pending. The timed-out /in/e.pdf stays in,
  // as the failed /in/a.pdf does.
  auto files = Files(store_->GetAllButPendingAndCompleted());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"/in/a.pdf", "/in/c.pdf", "/in/e.pdf"}));
}

// One task state and the lists that must hold a record in it. Pending belongs to neither list, and
// no state belongs to both.
struct StateCase {
  const char* state;
  bool inProgress;
  bool finished;
};

class TaskStateListsTest : public FileTaskStateStoreTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(TaskStateListsTest, StateDecidesWhichListsHoldTheRecord) {
  const Time now = Time::Now();
  // The clock is still 31 days back when the lists are read, yet the record must count as old. The
  // age is therefore measured against real time and not against the clock given to the store.
  SetNow(now.Add(-std::chrono::hours(24 * 31)));
  AddWithState("/in/old.pdf", GetParam().state);
  // AddWithState leaves a task on the record even for "pending". Adding the file again gives it
  // the form a pending record really has, without a task.
  if (std::string_view(GetParam().state) == "pending") {
    ASSERT_TRUE(store_->AddPending("/in/old.pdf", kTrigger));
  }

  EXPECT_EQ(Files(store_->GetAllInProgress()).size(), GetParam().inProgress ? 1u : 0u);
  EXPECT_EQ(Files(store_->GetFinishedRecordsOlderThan30Days()).size(), GetParam().finished ? 1u : 0u);
}

// Finished is a closed list of four states, and anything else except pending counts as in
// progress. "canceled" with one l is such an unknown state, while "cancelled" is finished. A state
// the store does not know is thus never cleaned up as finished.
INSTANTIATE_TEST_SUITE_P(States, TaskStateListsTest,
                         ::testing::Values(StateCase{"pending", false, false}, StateCase{"running", true, false},
                                           StateCase{"queued", true, false},
                                           StateCase{"pending:start_client_action", true, false},
                                           StateCase{"anything new", true, false}, StateCase{"completed", false, true},
                                           StateCase{"failed", false, true}, StateCase{"timed-out", false, true},
                                           StateCase{"cancelled", false, true}, StateCase{"canceled", true, false}));

TEST_F(FileTaskStateStoreTest, FinishedRecordsCountAsOldAfterThirtyDays) {
  const Time now = Time::Now().InUTC();
  // The two records lie one day on either side of the limit, 31 and 29 days back, so a short delay
  // during the test cannot change the result.
  SetNow(now.Add(-std::chrono::hours(24 * 31)));
  AddWithState("/in/31-days.pdf", "completed");
  SetNow(now.Add(-std::chrono::hours(24 * 29)));
  AddWithState("/in/29-days.pdf", "completed");

  EXPECT_EQ(Files(store_->GetFinishedRecordsOlderThan30Days()), std::vector<std::string>{"/in/31-days.pdf"});
}

TEST_F(FileTaskStateStoreTest, GetAllListsNewestTaskFirstAndPendingLast) {
  SetNow(Time::FromCivil(2024, 5, 1, 10, 0, 0, 0, 0));
  AddWithState("/in/older.pdf", "completed");
  SetNow(Time::FromCivil(2024, 5, 2, 10, 0, 0, 0, 0));
  AddWithState("/in/newer.pdf", "running");
  // Its creation time is the year 1 value of a file without a task, so sorting by creation time,
  // newest first, puts it last although it was added last.
  ASSERT_TRUE(store_->AddPending("/in/pending.pdf", kTrigger).has_value());

  EXPECT_EQ(Files(store_->GetAll()), (std::vector<std::string>{"/in/newer.pdf", "/in/older.pdf", "/in/pending.pdf"}));
  EXPECT_EQ(Files(store_->GetAllInProgress()), std::vector<std::string>{"/in/newer.pdf"});
}

TEST_F(FileTaskStateStoreTest, LongFormIdsInRowsAreRead) {
  // Besides long ids, the row has an update time written with T and Z where the store writes a
  // space and an offset. Both forms must be readable.
  Exec(
      "INSERT INTO files_state VALUES ('/in/a.pdf', '6ba7b810-9dad-11d1-80b4-00c04fd430c8', "
      "'00000000-0000-0000-0000-000000000001', '6ba7b810-9dad-11d1-80b4-00c04fd430c8', "
      "'2024-05-01 10:20:30+02:00', 'running', '', '2024-05-01T10:20:30Z')");
  auto got = store_->Get("/in/a.pdf");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->TriggerId, kTrigger);
  // The id reads back in short form, whatever form the row holds.
  EXPECT_EQ(got->TaskId.String(), "a6e4EJ2tEdGAtADAT9QwyA");
}

TEST_F(FileTaskStateStoreTest, ARowWithABadIdFailsTheListsThatReachIt) {
  ASSERT_TRUE(store_->AddPending("/in/good.pdf", kTrigger).has_value());
  // Two different faults: this row has an unreadable task id and is running, the next has an
  // unreadable project id and is pending. Each list below reaches a different one first.
  Exec(
      "INSERT INTO files_state VALUES ('/in/bad.pdf', 'a6e4EJ2tEdGAtADAT9QwyA', 'AAAAAAAAAAAAAAAAAAAAAQ', 'nope', "
      "'2024-05-01 10:20:30+02:00', 'running', '', '2024-05-01 10:20:30+02:00')");
  Exec(
      "INSERT INTO files_state VALUES ('/in/bad-trigger.pdf', 'xx', 'AAAAAAAAAAAAAAAAAAAAAQ', '', "
      "'0001-01-01 00:00:00+00:00', 'pending', '', '2024-05-01 10:20:30+02:00')");

  auto all = store_->GetAll();
  ASSERT_FALSE(all.has_value());
  // GetAll goes from the newest task to the oldest. The task of /in/bad.pdf dates from 2024 and
  // the other two rows hold year 1, so this row is the one named. One bad row fails the whole
  // list; it is not skipped.
  EXPECT_EQ(all.error().Text(), "could not create task ID for file '/in/bad.pdf' from 'nope': invalid entity ID");
  // The running row with the bad task id is filtered out by its state, so only the bad project id
  // can fail this list.
  auto pending = store_->GetAllPendingForTrigger(kTrigger);
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().Text(),
            "could not create trigger ID from 'xx' 'AAAAAAAAAAAAAAAAAAAAAQ': invalid entity ID");
  EXPECT_TRUE(core_->Entries().empty()) << "conversion errors are not logged";
  // A lookup by file converts just its own row, so the bad rows do not disturb it.
  EXPECT_TRUE(store_->Get("/in/good.pdf").has_value());
}

TEST_F(FileTaskStateStoreTest, DatabaseFailuresAreLoggedAndReturned) {
  // Without the table the statements themselves fail, which is different from finding no row.
  Exec("DROP TABLE files_state");
  auto added = store_->AddPending("/in/a.pdf", kTrigger);
  ASSERT_FALSE(added.has_value());
  // The log line is a fixed prefix followed by the text of the returned error, so the caller gets
  // the plain database error without that prefix.
  EXPECT_TRUE(core_->Contains("Unable to insert file state record: " + added.error().Text()));
  auto set = store_->SetState("/in/a.pdf", "running", "");
  ASSERT_FALSE(set.has_value());
  EXPECT_TRUE(core_->Contains("Unable to update file state record: " + set.error().Text()));
  auto got = store_->Get("/in/a.pdf");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core_->Contains("Unable to find file state record for file '/in/a.pdf': " + got.error().Text()));
  auto byTask = store_->GetByTaskId(kTask);
  ASSERT_FALSE(byTask.has_value());
  EXPECT_TRUE(core_->Contains("Unable to find file state record for file with task 'BBBBBBBBBBBBBBBBBBBBBA': " +
                              byTask.error().Text()));
  auto all = store_->GetAll();
  ASSERT_FALSE(all.has_value());
  EXPECT_TRUE(core_->Contains("Unable to find file state records: " + all.error().Text()));
  auto deleted = store_->Delete("/in/a.pdf");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(core_->Contains("Unable to find file state record for file '/in/a.pdf': " + deleted.error().Text()));
}

// The clean-up as it was before records followed their files: every old record waits for its file to go.
const GuardsItsFile kEveryRecordGuards = [](const domain::FileTaskState&) { return true; };

class DeleteOldRecordsTest : public FileTaskStateStoreTest {
 protected:
  // 40 days is well past the limit of 30. The clock stays in the past afterwards, so a test that
  // also needs a young record must set it again.
  void AddOld(const std::string& file) {
    SetNow(Time::Now().Add(-std::chrono::hours(24 * 40)));
    AddWithState(file, "completed");
  }
};

TEST_F(DeleteOldRecordsTest, KeepsRecordsWhoseFileStillExists) {
  const std::string present = (dir_ / "present.pdf").string();
  // A folder at the recorded path counts as existing, just as a plain file does.
  const std::string folder = (dir_ / "a-folder").string();
  const std::string gone = (dir_ / "gone.pdf").string();
  WriteFile(present, "x");
  std::filesystem::create_directories(folder);
  for (const auto& f : {present, folder, gone}) AddOld(f);

  store_->DeleteOldRecords(kEveryRecordGuards);

  EXPECT_TRUE(store_->Get(present).has_value());
  EXPECT_TRUE(store_->Get(folder).has_value());
  EXPECT_TRUE(Is(store_->Get(gone).error(), ErrFileTaskStateNotFound));

  std::filesystem::remove(present);
  // The record was only waiting: the next pass after its file is gone removes it.
  store_->DeleteOldRecords(kEveryRecordGuards);
  EXPECT_TRUE(Is(store_->Get(present).error(), ErrFileTaskStateNotFound));
}

TEST_F(DeleteOldRecordsTest, AFailedExistenceTestStopsThePass) {
  // A path below a plain file cannot be examined (not a folder), which is not the same as missing.
  WriteFile(dir_ / "plain", "x");
  const std::string unexaminable = (dir_ / "plain" / "a.pdf").string();
  AddOld(unexaminable);
  AddOld((dir_ / "z-gone.pdf").string());

  store_->DeleteOldRecords(kEveryRecordGuards);

  // One message and two remaining rows: the pass ends at the failed check, and even the record
  // whose file is really missing is left for a later pass.
  EXPECT_EQ(core_->Entries().size(), 1u);
  EXPECT_TRUE(core_->Entries()[0].message.starts_with(
      "Could not check that file for file state record does not exist: stat " + unexaminable))
      << core_->Entries()[0].message;
  EXPECT_EQ(Query("SELECT count(*) FROM files_state"), "2\n");
}

// Only the records that guard their file wait for it; the others go at once, whether their file is there or not,
// and a record younger than 30 days stays whatever it guards.
TEST_F(DeleteOldRecordsTest, ARecordThatGuardsNoFileGoesWhileItsFileIsThere) {
  const std::string guarded = (dir_ / "guarded.pdf").string();
  const std::string guardedGone = (dir_ / "guarded-gone.pdf").string();
  const std::string filed = (dir_ / "completed" / "filed.pdf").string();
  const std::string recent = (dir_ / "completed" / "recent.pdf").string();
  for (const auto& f : {guarded, filed, recent}) WriteFile(f, "x");
  for (const auto& f : {guarded, guardedGone, filed}) AddOld(f);
  // AddOld left the clock 40 days back; without this the "recent" record would be as old as the
  // others.
  SetNow(Time::Now());
  AddWithState(recent, "failed");

  std::vector<std::string> asked;
  // The callback decides per record whether its file matters, and it notes which records it was
  // asked about.
  store_->DeleteOldRecords([&](const domain::FileTaskState& record) {
    asked.push_back(record.File);
    return record.File == guarded || record.File == guardedGone;
  });

  // The list is newest first, so `recent` precedes `guarded`. Gone are `filed`, which guards
  // nothing although its file exists, and `guardedGone`, whose file was never written.
  EXPECT_EQ(Files(store_->GetAll()), (std::vector<std::string>{recent, guarded}));
  std::sort(asked.begin(), asked.end());
  // `recent` is missing here because the callback is asked only about records past the limit. In
  // the sorted list guarded-gone.pdf comes before guarded.pdf, since '-' (0x2D) is smaller than
  // '.' (0x2E).
  EXPECT_EQ(asked, (std::vector<std::string>{filed, guardedGone, guarded}));
}

TEST_F(FileTaskStateStoreTest, ConcurrentCallersAllSucceed) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while the threads run; the rest is captured by
    // reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread and loop number make each name unique, so the threads compete for the store and
        // its connection but never for the same row.
        const std::string file = "/in/" + std::to_string(t) + "-" + std::to_string(i) + ".pdf";
        EXPECT_TRUE(store_->AddPending(file, kTrigger).has_value());
        EXPECT_TRUE(store_->SetRunningState(file, EntityId::NewRandom()).has_value());
        EXPECT_TRUE(store_->Get(file).has_value());
        EXPECT_TRUE(store_->GetAllInProgress().has_value());
      }
    });
  }
  // Destroying a jthread joins it, so all writes are done before the count: 4 threads with 50
  // files each make 200.
  threads.clear();
  EXPECT_EQ(Query("SELECT count(*) FROM files_state WHERE task_state = 'running'"), "200\n");
}

TEST_F(FileTaskStateStoreTest, PendingFilesOfAPassAreRecordedTogetherOrNotAtAll) {
  AddWithState("/in/a.pdf", "completed");
  const std::vector<std::string_view> pass = {"/in/a.pdf", "/in/b.pdf"};
  // The first file already has a task from another trigger, the second is unknown; one call has to
  // handle both.
  ASSERT_TRUE(store_->AddPendingFiles(pass, kOtherTrigger).has_value());
  // The known file is reset like AddPending resets it; the new one is added beside it.
  EXPECT_EQ(Query("SELECT file, trigger_id, task_id, task_created_at, task_state FROM files_state ORDER BY file"),
            "/in/a.pdf|AAAAAAAAAAAAAAAAAAAAAg||0001-01-01 00:00:00+00:00|pending\n"
            "/in/b.pdf|AAAAAAAAAAAAAAAAAAAAAg||0001-01-01 00:00:00+00:00|pending\n");

  // A file in the middle of the next pass cannot be written: none of the pass is, and the records already
  // there stay as they were.
  ASSERT_TRUE(store_->SetRunningState("/in/a.pdf", kTask).has_value());
  // The refusal hits the third of four files, so by then a file-by-file pass would have added
  // /in/c.pdf and reset /in/a.pdf. ABORT undoes only the statement that raised it, so earlier
  // statements would need a rollback of their own.
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON files_state WHEN NEW.file = '/in/d.pdf' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const std::string before = Query("SELECT * FROM files_state ORDER BY file");
  // /in/a.pdf is running with a task at this point, so a reset that was not undone would show in
  // the comparison with `before`.
  const std::vector<std::string_view> failing = {"/in/c.pdf", "/in/a.pdf", "/in/d.pdf", "/in/e.pdf"};
  auto added = store_->AddPendingFiles(failing, kTrigger);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(Query("SELECT * FROM files_state ORDER BY file"), before);
  const auto errors = core_->WithMessage("Unable to insert file state record: " + added.error().Text());
  // One failed pass gives one error entry, not one per file.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logging::Level::Error);
}

// Adds an events store on the same client as the state store, so that both writes can belong to
// one transaction, and prepares one event for kTask.
class RunningWithEventTest : public FileTaskStateStoreTest {
 protected:
  void SetUp() override {
    // The base has to run first: it sets up the client and the log that the events store is built
    // on.
    FileTaskStateStoreTest::SetUp();
    events_ = std::make_unique<EventsStore>(*client_, log_, EventsStoreOptions{.clock = FixedClock()});
    domain::Trigger trigger;
    trigger.ID = kTrigger;
    trigger.Folder = "/in";
    event_ = domain::NewTriggerSuccessEvent(trigger, kTask, "a.pdf");
  }

  std::unique_ptr<EventsStore> events_;
  domain::Event event_;
};

TEST_F(RunningWithEventTest, TheRunningStateAndItsEventAreStoredTogether) {
  ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger).has_value());
  // The third argument is the file's new path, and the record moves there in the same write that
  // sets the state and the task. The event keeps the name it was created with, "a.pdf".
  ASSERT_TRUE(
      store_->SetRunningStateWithEvent("/in/a.pdf", kTask, "/in/processing/a.pdf", *events_, event_).has_value());

  EXPECT_EQ(Query("SELECT file, task_state, task_id FROM files_state"),
            "/in/processing/a.pdf|running|BBBBBBBBBBBBBBBBBBBBBA\n");
  auto stored = events_->Get(event_.ID);
  ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  // std::get throws if the details hold another type, so this also checks that the event came back
  // as a trigger success.
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(stored->Details).TaskId, kTask);
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(stored->Details).File, "a.pdf");
}

TEST_F(RunningWithEventTest, AFailureOfEitherHalfStoresNeither) {
  // Each case blocks one of the two writes with a database trigger: an update of files_state, or
  // an insert into events.
  const struct {
    const char* half;
    const char* refusal;
  } cases[] = {
      {"running state", "CREATE TRIGGER refuse BEFORE UPDATE ON files_state BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"event", "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'no'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.half);
    // Clears what the previous case left, including its trigger. The deletes can run first because
    // the refusals cover only updates and inserts, and IF EXISTS lets the first case through.
    Exec("DELETE FROM files_state; DELETE FROM events; DROP TRIGGER IF EXISTS refuse;");
    ASSERT_TRUE(store_->AddPending("/in/a.pdf", kTrigger).has_value());
    // Put in place only after AddPending, so the call under test is the one that meets the
    // refusal.
    Exec(c.refusal);

    auto written = store_->SetRunningStateWithEvent("/in/a.pdf", kTask, "/in/processing/a.pdf", *events_, event_);
    ASSERT_FALSE(written.has_value());
    // The old path, the pending state and the empty task id show that the move was undone as a
    // whole, even when only the event was refused.
    EXPECT_EQ(Query("SELECT file, task_state, task_id FROM files_state"), "/in/a.pdf|pending|\n");
    EXPECT_EQ(Query("SELECT count(*) FROM events"), "0\n");
  }
}

}  // namespace
}  // namespace nolvo::persistence
