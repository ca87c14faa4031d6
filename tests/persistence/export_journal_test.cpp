/*
 * Runs the export journal against a real SQLite database, together with the events store it writes
 * into. A record enters through Begin and moves on through Step, which names the state it must
 * still be in. Both answer true when they wrote, false when the record stood in the way, and an
 * error when the database failed. The tests cover reopening the database, competing callers, the
 * shared write of step and event, and the removal of old finished records.
 */
#include "persistence/export_journal.h"

#include <gtest/gtest.h>

#include "database_fixture.h"
#include "persistence/events_store.h"

namespace nolvo::persistence {
namespace {

using domain::EntityId;
namespace ExportState = domain::ExportState;

class ExportJournalTest : public DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    events_ = std::make_unique<EventsStore>(*client_, log_);
    journal_ = std::make_unique<ExportJournal>(*client_, *events_, FixedClock());
    exporter_.ID = {EntityId::NewRandom(), EntityId::NewRandom()};
    exporter_.Name = "Invoices out";
    exporter_.Folder = "/out";
  }
  domain::ExportRecord NewRecord() {
    domain::ExportRecord record;
    record.TaskId = EntityId::NewRandom();
    record.Exporter = exporter_.ID;
    record.Attempts = 1;
    return record;
  }
  // 999 stands for a failed count, so a read error cannot pass for the 1 that the tests expect.
  std::size_t EventCount() { return events_->Count().value_or(999); }

  std::unique_ptr<EventsStore> events_;
  // Declared after events_ because it is built on a reference to that store: members are destroyed
  // in reverse order, so the journal goes first.
  std::unique_ptr<ExportJournal> journal_;
  domain::Exporter exporter_;
};

TEST_F(ExportJournalTest, ARecordKeepsEverythingAStepWroteAcrossAReopening) {
  domain::ExportRecord record = NewRecord();
  ASSERT_EQ(journal_->Begin(record), Result<bool>(true));
  record.State = ExportState::Completing;
  // The quote, the three-byte UTF-8 character and the line break must all come back unchanged, so
  // the stored form has to escape them correctly.
  record.Spec = domain::TaskExportSpec{std::vector<domain::DocumentExportSpec>{
      {std::vector<domain::FileExportSpec>{{"in\"voices", "a \xe6\x96\x87.json", "content", "{\"a\": 1}\n", ""}}}}};
  record.Written = {"in\"voices/a \xe6\x96\x87.json"};
  record.Attempts = 3;
  record.LocalFault = "no space left on device";
  ASSERT_EQ(journal_->Step(record, ExportState::Starting), Result<bool>(true));

  // The program ends and starts again.
  journal_.reset();
  // The journal was built on this store, and both on *client_, so they are dropped in that order
  // before client_ is replaced.
  events_.reset();
  client_ = std::make_unique<SqliteClient>((dir_ / "agent.db").string(), logging::Logger());
  ASSERT_TRUE(client_->Connect());
  events_ = std::make_unique<EventsStore>(*client_, log_);
  journal_ = std::make_unique<ExportJournal>(*client_, *events_, FixedClock());

  auto unfinished = journal_->Unfinished(exporter_.ID);
  ASSERT_TRUE(unfinished) << unfinished.error().Text();
  ASSERT_EQ(unfinished->size(), 1u);
  const domain::ExportRecord& read = unfinished->front();
  EXPECT_EQ(read.TaskId, record.TaskId);
  EXPECT_EQ(read.Exporter, exporter_.ID);
  EXPECT_EQ(read.State, "completing");
  EXPECT_EQ(read.Attempts, 3);
  ASSERT_TRUE(read.Spec && read.Spec->Documents);
  EXPECT_EQ(read.Spec->Documents->at(0).Files->at(0).FileName, "a \xe6\x96\x87.json");
  EXPECT_EQ(read.Spec->Documents->at(0).Files->at(0).Content, "{\"a\": 1}\n");
  EXPECT_EQ(read.Written, record.Written);
  EXPECT_EQ(read.LocalFault, "no space left on device");
}

TEST_F(ExportJournalTest, ATaskIsBegunOnceUnlessItsRecordWasDropped) {
  domain::ExportRecord record = NewRecord();
  ASSERT_EQ(journal_->Begin(record), Result<bool>(true));
  // Same task, different exporter: the task id alone decides whether Begin finds the place taken.
  domain::ExportRecord other = record;
  other.Exporter.ExporterId = EntityId::NewRandom();  // another exporter of the project
  // A taken task is an ordinary false, not an error, and the first exporter's record stays as it
  // was.
  EXPECT_EQ(journal_->Begin(other), Result<bool>(false));
  EXPECT_EQ(journal_->Find(record.TaskId)->value().Exporter, exporter_.ID);

  // Only the drop changes between the two Begin calls for `other`, so it is what frees the task.
  // The new record then replaces the old one and begins again at "starting".
  record.State = ExportState::Dropped;
  ASSERT_EQ(journal_->Step(record, ExportState::Starting), Result<bool>(true));
  EXPECT_EQ(journal_->Begin(other), Result<bool>(true));
  EXPECT_EQ(journal_->Find(record.TaskId)->value().Exporter, other.Exporter);
  EXPECT_EQ(journal_->Find(record.TaskId)->value().State, "starting");
}

TEST_F(ExportJournalTest, AStepAndItsEventAreWrittenOnceAndTogether) {
  domain::ExportRecord record = NewRecord();
  ASSERT_TRUE(journal_->Begin(record));
  record.State = ExportState::Completed;
  const domain::Event event = domain::NewExporterSuccessEvent(exporter_, record.TaskId, std::vector<std::string>{"a"});
  // The second argument is the state the caller read. The first call finds "starting" and moves
  // the record on; the repeat finds "completed", so neither the record nor the event is written
  // again.
  EXPECT_EQ(journal_->Step(record, ExportState::Starting, event), Result<bool>(true));
  // A second pass that read the same record takes the same step: nothing more is written.
  EXPECT_EQ(journal_->Step(record, ExportState::Starting, event), Result<bool>(false));
  EXPECT_EQ(EventCount(), 1u);
  EXPECT_TRUE(journal_->Unfinished(exporter_.ID)->empty());

  // An event that cannot be written undoes its step.
  domain::ExportRecord second = NewRecord();
  ASSERT_TRUE(journal_->Begin(second));
  // With the table away the event insert fails while the journal's own table still works, so a
  // "failing" state left behind would show that the two writes are not one transaction.
  Exec("ALTER TABLE events RENAME TO events_away");
  second.State = ExportState::Failing;
  EXPECT_FALSE(journal_->Step(second, ExportState::Starting,
                              domain::NewExporterErrorEvent(exporter_, second.TaskId, std::nullopt, "boom")));
  Exec("ALTER TABLE events_away RENAME TO events");
  EXPECT_EQ(journal_->Find(second.TaskId)->value().State, "starting");
  // Still the one event of the first record.
  EXPECT_EQ(EventCount(), 1u);
}

TEST_F(ExportJournalTest, OnlyFinishedRecordsOlderThanTheLimitAreRemoved) {
  domain::ExportRecord old = NewRecord(), oldOpen = NewRecord(), recent = NewRecord();
  // `old` and `oldOpen` both date from January, but only `old` gets finished; `recent` is finished
  // in March.
  SetNow(Time::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0));
  for (auto* r : {&old, &oldOpen}) ASSERT_TRUE(journal_->Begin(*r));
  old.State = ExportState::Completed;
  ASSERT_TRUE(journal_->Step(old, ExportState::Starting));
  SetNow(Time::FromCivil(2024, 3, 1, 0, 0, 0, 0, 0));
  ASSERT_TRUE(journal_->Begin(recent));
  recent.State = ExportState::Failed;
  ASSERT_TRUE(journal_->Step(recent, ExportState::Starting));

  // The limit of 1 February lies between the two dates. `old` is finished and earlier, so it is
  // the 1 removed; `oldOpen` fails the first condition and `recent` the second.
  EXPECT_EQ(journal_->RemoveFinishedBefore(Time::FromCivil(2024, 2, 1, 0, 0, 0, 0, 0)), Result<int>(1));
  EXPECT_FALSE(journal_->Find(old.TaskId)->has_value());
  EXPECT_TRUE(journal_->Find(oldOpen.TaskId)->has_value()) << "an unfinished export is never removed";
  EXPECT_TRUE(journal_->Find(recent.TaskId)->has_value());
}

TEST_F(ExportJournalTest, TheJournalIsNoMigrationSoEarlierReleasesStillOpenTheDatabase) {
  // The exports table exists although the recorded migrations end at 3, so it must be created
  // outside the migration list.
  EXPECT_EQ(Query(R"(SELECT id FROM "gorp_migrations" ORDER BY id)"), "1\n2\n3\n");
  EXPECT_EQ(Query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'exports'"), "1\n");
}

}  // namespace
}  // namespace nolvo::persistence
