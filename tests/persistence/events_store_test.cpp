/*
 * Checks the store of activity events against a real SQLite file: what is added must come back by
 * id, as a list and through a visitor, and old rows must be removed. The store writes through the
 * fixture's client, logs into a memory core and takes a row's creation time from the settable
 * clock, while the event brings its own time. Tests look past the store with plain SQL, either to
 * see the columns it wrote or to plant rows that it would not write itself.
 */
#include "persistence/events_store.h"

#include <gtest/gtest.h>
#include "support/test_scheduler.h"

#include "database_fixture.h"
#include "persistence/db_time.h"

namespace nolvo::persistence {
namespace {

using domain::EntityId;
using nolvo::testing::WaitFor;

// No error is handled here, so the literal must be a valid short form.
EntityId Id(const char* shortForm) { return domain::NewEntityIdFrom(shortForm).value(); }

domain::Trigger SomeTrigger() {
  domain::Trigger t;
  // The first id is the project's, the second the trigger's own; the exporter below shares the
  // project but has another id.
  t.ID = {Id("a6e4EJ2tEdGAtADAT9QwyA"), Id("AAAAAAAAAAAAAAAAAAAAAQ")};
  t.Name = "Scans";
  t.ProjectName = "Invoices";
  t.Folder = "/home/u/in";
  return t;
}

domain::Exporter SomeExporter() {
  domain::Exporter e;
  e.ID = {Id("a6e4EJ2tEdGAtADAT9QwyA"), Id("AAAAAAAAAAAAAAAAAAAAAg")};
  e.Name = "To disk";
  e.ProjectName = "Invoices";
  e.Folder = "/home/u/out";
  return e;
}

const EntityId kTask = Id("BBBBBBBBBBBBBBBBBBBBBA");

// Built by hand, with a random id so that one test can add several. The details go by position:
// trigger id, project name, trigger name, folder, source file, error.
domain::Event TriggerErrorEvent() {
  domain::Event e;
  e.ID = EntityId::NewRandom();
  e.Time = Time::Now();
  e.EventType = "trigger-error";
  e.Details =
      domain::TriggerErrorEventInfo{SomeTrigger().ID, "Invoices", "Scans", "/home/u/in", "a.pdf", "upload refused"};
  return e;
}

std::string JsonOf(const domain::Event& e) { return domain::Json(e).dump(); }

class EventsStoreTest : public DatabaseFixture {
 protected:
  void SetUp() override {
    // Must come first: it creates and connects the client that the store is given by reference
    // below.
    DatabaseFixture::SetUp();
    EventsStoreOptions options;
    options.clock = FixedClock();
    options.cleanupInterval = std::chrono::milliseconds(5);
    store_ = std::make_unique<EventsStore>(*client_, log_, options);
  }
  // As a member of the derived class it is destroyed before the fixture's client, log and clock,
  // which it was built on.
  std::unique_ptr<EventsStore> store_;
};

struct RoundTripCase {
  const char* name;
  // A function and not a finished event, so that the event is made when its test runs rather than
  // when the tests are registered.
  std::function<domain::Event()> make;
};

class EventRoundTripTest : public EventsStoreTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(EventRoundTripTest, GetReturnsTheEventThatWasAdded) {
  const domain::Event event = GetParam().make();
  ASSERT_TRUE(store_->Add(event).has_value());

  auto got = store_->Get(event.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(JsonOf(*got), JsonOf(event));
  // The time is also compared by itself, so the check does not rest on how the JSON text writes
  // it.
  EXPECT_TRUE(got->Time.Identical(event.Time));
}

INSTANTIATE_TEST_SUITE_P(
    Types, EventRoundTripTest,
    ::testing::Values(RoundTripCase{"TriggerSuccess",
                                    [] { return domain::NewTriggerSuccessEvent(SomeTrigger(), kTask, "a.pdf"); }},
                      RoundTripCase{"TriggerError", TriggerErrorEvent},
                      RoundTripCase{"ExporterSuccess",
                                    [] {
                                      return domain::NewExporterSuccessEvent(
                                          SomeExporter(), kTask, std::vector<std::string>{"a.pdf", "b.json"});
                                    }},
                      RoundTripCase{"ExporterError",
                                    [] {
                                      return domain::NewExporterErrorEvent(
                                          SomeExporter(), kTask, std::vector<std::string>{"/out/a.pdf"}, "disk full");
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventsStoreTest, RowsCarryOnlyTheColumnsOfTheirType) {
  auto success = domain::NewExporterSuccessEvent(SomeExporter(), kTask, std::vector<std::string>{"a.pdf", "b.json"});
  success.Time = Time::FromCivil(2024, 5, 1, 10, 20, 30, 0, 2 * 3600);
  auto failure = TriggerErrorEvent();
  failure.Time = Time::FromCivil(2024, 5, 2, 8, 0, 0, 250000000, 0);
  ASSERT_TRUE(store_->Add(success).has_value());
  ASSERT_TRUE(store_->Add(failure).has_value());

  // Creation time comes from the fixture's clock and ends in .5, event time from the event.
  // Fractions lose their trailing zeros: 250000000 ns is written as .25, and 0 ns as nothing.
  // Columns that a type does not use hold empty text and not NULL, which typeof shows for the
  // trigger id of an exporter's row.
  EXPECT_EQ(Query("SELECT created_at, event_time, event_type, project_id, project_name, typeof(trigger_id), "
                  "trigger_id, trigger_name, exporter_id, exporter_name, folder, source_file, destination_files, "
                  "task_id, error FROM events ORDER BY id"),
            "2024-05-01 10:20:30.5+02:00|2024-05-01 10:20:30+02:00|exporter-success|a6e4EJ2tEdGAtADAT9QwyA|"
            "Invoices|text|||AAAAAAAAAAAAAAAAAAAAAg|To disk|/home/u/out||a.pdf,b.json|BBBBBBBBBBBBBBBBBBBBBA|\n"
            "2024-05-01 10:20:30.5+02:00|2024-05-02 08:00:00.25+00:00|trigger-error|a6e4EJ2tEdGAtADAT9QwyA|"
            "Invoices|text|AAAAAAAAAAAAAAAAAAAAAQ|Scans|||/home/u/in|a.pdf|||upload refused\n");
}

// An exported file's name may hold commas; the earlier agent joined the names with "," and its rows still read
// as it wrote them.
TEST_F(EventsStoreTest, ExportedNamesComeBackAsTheyWereAdded) {
  struct Case {
    const char* name;
    // With no list at all the column stays empty, and an empty column reads as one empty name, not
    // as an empty list.
    std::optional<std::vector<std::string>> files;
    std::vector<std::string> read;
    // Names that the earlier agent's splitting keeps whole are stored as it stored them, so that it still shows
    // them; the others as a quoted list.
    std::string column;
  } cases[] = {
      {"never filled", std::nullopt, {""}, ""},
      {"plain names", std::vector<std::string>{"a.pdf", "b.json"}, {"a.pdf", "b.json"}, "a.pdf,b.json"},
      {"commas in names",
       std::vector<std::string>{"comma, in name.json", "comma, in name.txt"},
       {"comma, in name.json", "comma, in name.txt"},
       R"(["comma, in name.json","comma, in name.txt"])"},
      {"a list's text as a name", std::vector<std::string>{R"(["x"])"}, {R"(["x"])"}, R"(["[\"x\"]"])"},
      {"a bracketed name",
       std::vector<std::string>{"[draft] a.pdf", "b.pdf"},
       {"[draft] a.pdf", "b.pdf"},
       R"(["[draft] a.pdf","b.pdf"])"},
      {"escapes and bytes that are not UTF-8",
       std::vector<std::string>{"a,\\b\n\x01.txt", "caf\xe9, \xc3(.pdf"},
       {"a,\\b\n\x01.txt", "caf\xe9, \xc3(.pdf"},
       "[\"a,\\\\b\\u000a\\u0001.txt\",\"caf\xe9, \xc3(.pdf\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = domain::NewExporterErrorEvent(SomeExporter(), kTask, c.files, "disk full");
    ASSERT_TRUE(store_->Add(event).has_value());
    auto got = store_->Get(event.ID);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(std::get<domain::ExporterErrorEventInfo>(got->Details).Files, c.read);
    EXPECT_EQ(Query("SELECT destination_files FROM events WHERE event_id = '" + event.ID.String() + "'"),
              c.column + "\n");
  }
}

TEST_F(EventsStoreTest, RowsOfTheEarlierAgentSplitTheirNamesAtEveryComma) {
  struct Case {
    const char* stored;
    std::vector<std::string> read;
  } cases[] = {
      {"", {""}},
      {"a.pdf", {"a.pdf"}},
      {"comma, in name.json,comma, in name.txt", {"comma", " in name.json", "comma", " in name.txt"}},
      {"[draft] a.pdf,b.pdf", {"[draft] a.pdf", "b.pdf"}},
      {"[a,b]", {"[a", "b]"}},
  };
  // A leading bracket alone does not make a quoted list: "[a,b]" is split into "[a" and "b]".
  // Spaces after a comma stay with the next piece, so two names with commas come back as four.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const EntityId id = EntityId::NewRandom();
    Exec(
        "INSERT INTO events (created_at, event_id, event_type, event_time, project_id, project_name, trigger_id, "
        "trigger_name, exporter_id, exporter_name, folder, source_file, destination_files, task_id, error) VALUES "
        "('2024-05-01 10:00:00+00:00', '" +
        id.String() +
        "', 'exporter-success', '2024-05-01 10:00:00+00:00', "
        "'a6e4EJ2tEdGAtADAT9QwyA', 'Invoices', '', '', 'AAAAAAAAAAAAAAAAAAAAAg', 'To disk', '/home/u/out', '', '" +
        c.stored + "', 'BBBBBBBBBBBBBBBBBBBBBA', '')");
    auto got = store_->Get(id);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(std::get<domain::ExporterSuccessEventInfo>(got->Details).Files, c.read);
  }
}

TEST_F(EventsStoreTest, EventOfAnUnknownTypeKeepsIdTimeAndTypeOnly) {
  domain::Event odd = domain::NewTriggerSuccessEvent(SomeTrigger(), kTask, "a.pdf");
  // Only the type's text changes; the details are still those of a trigger's success. The text
  // therefore decides what is stored, and the details are dropped.
  odd.EventType = "something-new";
  ASSERT_TRUE(store_->Add(odd).has_value());

  auto got = store_->Get(odd.ID);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  domain::Event expected;
  expected.ID = odd.ID;
  expected.Time = odd.Time;
  expected.EventType = "something-new";
  EXPECT_EQ(JsonOf(*got), JsonOf(expected));
  // Two empty columns, joined by one bar.
  EXPECT_EQ(Query("SELECT project_id, task_id FROM events"), "|\n");
}

TEST_F(EventsStoreTest, UnknownIdIsNotFoundAndLogsNothing) {
  auto got = store_->Get(EntityId::NewRandom());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrEventNotFound));
  EXPECT_EQ(got.error().Text(), "Event not found");
  // An unknown id is an ordinary answer, unlike the database failures below, which are logged.
  EXPECT_TRUE(core_->Entries().empty());
}

TEST_F(EventsStoreTest, EventsListsNewestEventTimeFirst) {
  std::vector<domain::Event> added;
  // The clock stands still, so all three rows have the same creation time. The expected 3, 2, 1 is
  // neither the order of adding nor its reverse, so it can only come from the event times.
  for (int day : {2, 3, 1}) {
    auto e = domain::NewTriggerSuccessEvent(SomeTrigger(), kTask, "f" + std::to_string(day));
    e.Time = Time::FromCivil(2024, 5, day, 10, 0, 0, 0, 0);
    ASSERT_TRUE(store_->Add(e).has_value());
  }
  auto events = store_->Events();
  ASSERT_TRUE(events.has_value());
  std::vector<std::string> files;
  for (const auto& e : *events) files.push_back(std::get<domain::TriggerSuccessEventInfo>(e.Details).File);
  EXPECT_EQ(files, (std::vector<std::string>{"f3", "f2", "f1"}));
}

TEST_F(EventsStoreTest, ARowWithABadIdFailsTheWholeList) {
  ASSERT_TRUE(store_->Add(TriggerErrorEvent()).has_value());
  // Only the task id is bad. The sound event added before it is not returned either: the caller
  // gets the error instead of a partial list.
  Exec(
      "INSERT INTO events (created_at, event_id, event_type, event_time, project_id, project_name, task_id) VALUES "
      "('2024-05-01 10:00:00+00:00', 'AAAAAAAAAAAAAAAAAAAAAA', 'trigger-success', '2024-05-01 10:00:00+00:00', "
      "'a6e4EJ2tEdGAtADAT9QwyA', 'P', 'not-an-id')");

  auto events = store_->Events();
  ASSERT_FALSE(events.has_value());
  EXPECT_TRUE(Is(events.error(), domain::ErrInvalidEntityId));
  EXPECT_TRUE(core_->Entries().empty());
}

// The activity log's text is written from VisitEvents: the same events as Events, in the same order, each built
// afresh (a row of one kind must not carry the texts of the kind before it).
TEST_F(EventsStoreTest, VisitEventsHandsOverWhatEventsLists) {
  const domain::Event added[] = {
      domain::NewExporterErrorEvent(SomeExporter(), kTask, std::vector<std::string>{"a.pdf"}, "disk full"),
      TriggerErrorEvent(),
      domain::NewTriggerSuccessEvent(SomeTrigger(), kTask, "b.pdf"),
      domain::NewExporterSuccessEvent(SomeExporter(), kTask, std::vector<std::string>{"c.pdf", "d.json"}),
  };
  for (std::size_t i = 0; i < std::size(added); ++i) {
    domain::Event e = added[i];
    // The times rise by one second per event, so the newest-first list is the reverse of the
    // array, and events of different kinds follow one another.
    e.Time = Time::FromCivil(2024, 5, 1, 10, 0, static_cast<int>(i), 0, 0);
    ASSERT_TRUE(store_->Add(e).has_value());
  }
  auto listed = store_->Events();
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> visited;
  ASSERT_TRUE(store_->VisitEvents([&](const domain::Event& e) -> Status {
    visited.push_back(JsonOf(e));
    return Ok();
  }));
  std::vector<std::string> expected;
  for (const auto& e : *listed) expected.push_back(JsonOf(e));
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(store_->Count().value_or(0), std::size(added));

  // An error from the callback ends the visit: of four events one is handed over, and the error
  // comes back with its text unchanged.
  int calls = 0;
  auto stopped = store_->VisitEvents([&](const domain::Event&) -> Status {
    ++calls;
    return Fail("stop here");
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "stop here");
  EXPECT_EQ(calls, 1);

  // Dated 09:00, an hour before the others, so it is visited last. The visit fails on it although
  // the callback accepts whatever it is given.
  Exec(
      "INSERT INTO events (created_at, event_id, event_type, event_time, project_id, project_name, task_id) VALUES "
      "('2024-05-01 10:00:00+00:00', 'not-an-id', 'trigger-success', '2024-05-01 09:00:00+00:00', "
      "'a6e4EJ2tEdGAtADAT9QwyA', 'P', 'BBBBBBBBBBBBBBBBBBBBBA')");
  auto unreadable = store_->VisitEvents([](const domain::Event&) -> Status { return Ok(); });
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(Is(unreadable.error(), domain::ErrInvalidEntityId));
  EXPECT_TRUE(core_->Entries().empty());
}

TEST_F(EventsStoreTest, DatabaseFailuresAreLoggedAndReturned) {
  Exec("DROP TABLE events");
  auto added = store_->Add(TriggerErrorEvent());
  ASSERT_FALSE(added.has_value());
  // The logged line ends with the very text of the returned error, here and for the two reads
  // below.
  EXPECT_TRUE(core_->Contains("Unable to insert event record: " + added.error().Text()));
  auto got = store_->Get(kTask);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(core_->Contains("Unable to find models record: " + got.error().Text()));
  auto events = store_->Events();
  ASSERT_FALSE(events.has_value());
  EXPECT_TRUE(core_->Contains("Unable to find events records: " + events.error().Text()));
}

TEST_F(EventsStoreTest, CleanupDeletesEventsCreatedMoreThanSixtyDaysAgo) {
  const Time now = Time::Now();
  auto old = TriggerErrorEvent();
  auto recent = TriggerErrorEvent();
  auto unreadable = TriggerErrorEvent();
  // The clock sets only the creation time of the rows added next, so it is moved between the calls
  // to Add. The days are counted back from the real time, not from the fixture's fixed date, and
  // 61 and 59 leave a day on either side of the limit of 60.
  SetNow(now.Add(-std::chrono::hours(24 * 61)));
  old.Time = now;  // the age counts from created_at, not from the event's time
  ASSERT_TRUE(store_->Add(old).has_value());
  SetNow(now.Add(-std::chrono::hours(24 * 59)));
  ASSERT_TRUE(store_->Add(recent).has_value());
  ASSERT_TRUE(store_->Add(unreadable).has_value());
  // Old, but in a form SQLite's date functions cannot read: the comparison gives no result and the row stays.
  Exec("UPDATE events SET created_at = '2020-01-01 10:20:30.5 +0200 CEST m=+0.000000001' WHERE event_id = '" +
       unreadable.ID.String() + "'");

  store_->DeleteOldEvents();
  // One row only: the recent one is too young, and the unreadable one has no age to compare.
  ASSERT_TRUE(core_->Contains("Deleted 1 events records older than 60 days")) << core_->AllText();

  EXPECT_TRUE(Is(store_->Get(old.ID).error(), ErrEventNotFound));
  EXPECT_TRUE(store_->Get(recent.ID).has_value());
  EXPECT_TRUE(store_->Get(unreadable.ID).has_value());
}

TEST_F(EventsStoreTest, CleanupPassesThatRemoveNothingStaySilentAndReadNoEvents) {
  SetNow(Time::Now());  // a recent event, which the cleanup keeps
  ASSERT_TRUE(store_->Add(TriggerErrorEvent()).has_value());
  // A row that Events() cannot read: a pass that still listed every event would log an error for it.
  Exec(
      "INSERT INTO events (created_at, event_id, event_type, event_time, project_id, project_name) VALUES "
      "('2099-01-01 00:00:00+00:00', 'bad id', 'x', '2024-05-01 10:00:00+00:00', '', '')");
  // Taken after the rows are in place, so that only entries made by the three passes count.
  const auto before = core_->Entries().size();

  for (int pass = 0; pass < 3; ++pass) store_->DeleteOldEvents();
  ASSERT_FALSE(core_->Entries().size() > before) << core_->AllText();
  // Read from fresh options, since the fixture sets a much shorter interval of its own.
  EXPECT_EQ(EventsStoreOptions{}.cleanupInterval, std::chrono::hours(1));
}

TEST_F(EventsStoreTest, CleanupFindsItsRowsThroughTheCreationTimeIndex) {
  // The first condition compares the bare column, which lets SQLite use an index on it; the second
  // wraps the column in datetime() and could not use that index by itself. Query joins all the
  // columns of the plan, so the index's name can be searched for in the text.
  const std::string plan = Query(
      "EXPLAIN QUERY PLAN DELETE FROM events WHERE created_at < '2024-01-01' AND datetime(created_at, 'localtime') "
      "< datetime(datetime('now', 'localtime'), '-60 days')");
  EXPECT_NE(plan.find("USING INDEX events_created_at"), std::string::npos) << plan;
}

}  // namespace
}  // namespace nolvo::persistence
