/*
 * Pins the JSON text of the domain records and the way that text is read back. The writing tests
 * build a record, turn it into text through Dump and compare it with a literal, so member order,
 * spelling and the difference between null and an empty list all count. Reading goes through
 * ParseJson, which yields either a record or an error, and the tests assert success before they
 * look into the record. The ids at the top are constants shared by the tests, which keep no other
 * common state and can run in any order. The closing tests leave JSON aside and check status
 * names, final task states and ids built from text.
 */
#include "domain/records.h"

#include <gtest/gtest.h>

#include "domain/json_text.h"

namespace nolvo::domain {
namespace {

// The short form expected for an id that was never set. It is spliced into the expected text where
// a detail record is left at its defaults.
constexpr const char* kZero = "AAAAAAAAAAAAAAAAAAAAAA";

// Runs while the constants below are initialised, before a test starts. A text that does not parse
// is reported and yields a default id, because the expectation does not stop the function.
EntityId Id(const char* shortForm) {
  auto id = NewEntityIdFrom(shortForm);
  EXPECT_TRUE(id.has_value()) << shortForm;
  return id.value_or(EntityId{});
}

// The same id as the hyphenated 6ba7b810-9dad-11d1-80b4-00c04fd430c8 used further down, which is
// how the last test can expect this short form from that input.
const EntityId kProject = Id("a6e4EJ2tEdGAtADAT9QwyA");
const EntityId kTrigger = Id("AQIDBAUGBwgJCgsMDQ4PEA");
const EntityId kTask = Id("-____________________w");

// Json keeps members in the order they were written. The expected texts rely on this, since
// "name", "project_name", "enabled" is not alphabetical.
std::string Dump(const auto& v) { return Json(v).dump(); }

TEST(RecordsJsonTest, TriggerMembersInFixedOrderWithNumericStatus) {
  // The initialiser stops at the status, so the reason keeps its default and is still written, as
  // an empty string. WaitingForLock appears as its number, 3.
  Trigger t{TriggerId{kProject, kTrigger}, "Invoices", "Accounting", true, "/home/u/in", StatusType::WaitingForLock};
  EXPECT_EQ(Dump(t),
            R"({"id":{"projectId":"a6e4EJ2tEdGAtADAT9QwyA","triggerId":"AQIDBAUGBwgJCgsMDQ4PEA"},"name":"Invoices",)"
            R"("project_name":"Accounting","enabled":true,"folder":"/home/u/in","status":3,"status_reason":""})");
}

TEST(RecordsJsonTest, ZeroTriggerWritesEveryMember) {
  EXPECT_EQ(Dump(Trigger{}), R"({"id":{"projectId":"AAAAAAAAAAAAAAAAAAAAAA","triggerId":"AAAAAAAAAAAAAAAAAAAAAA"},)"
                             R"("name":"","project_name":"","enabled":false,"folder":"","status":0,"status_reason":""})");
}

TEST(RecordsJsonTest, ExporterHasExportAllTasksBeforeEnabled) {
  // The two flags sit side by side in the initialiser and are both bool, so they get different
  // values: swapping them in the record or in the writer changes the text.
  Exporter e{ExporterId{kProject, kTrigger}, "Out", "Accounting", "/home/u/out", true, false, StatusType::Running};
  EXPECT_EQ(Dump(e),
            R"({"id":{"projectId":"a6e4EJ2tEdGAtADAT9QwyA","exporterId":"AQIDBAUGBwgJCgsMDQ4PEA"},"name":"Out",)"
            R"("project_name":"Accounting","folder":"/home/u/out","export_all_tasks":true,"enabled":false,"status":1,"status_reason":""})");
}

// An event holds details of one kind only, yet its JSON has a member for all four kinds. The three
// that do not apply are written with default values, so their ids are zero and the unused error
// record has null for its files.
TEST(RecordsJsonTest, ExporterSuccessEventCarriesAllFourDetailRecords) {
  Exporter exporter{ExporterId{kProject, kTrigger}, "Out", "Accounting", "/out", false, true, StatusType::Running};
  Event e = NewExporterSuccessEvent(exporter, kTask, std::vector<std::string>{"/out/a.json"});
  e.ID = kTask;
  // Half a second is given as 500000000 nanoseconds and written as ".5", without trailing zeros.
  // The offset of 7200 seconds becomes "+02:00".
  e.Time = Time::FromCivil(2024, 5, 1, 10, 20, 30, 500000000, 2 * 3600);
  const std::string zeroTrigger = R"({"projectId":"AAAAAAAAAAAAAAAAAAAAAA","triggerId":"AAAAAAAAAAAAAAAAAAAAAA"})";
  const std::string zeroExporter = R"({"projectId":"AAAAAAAAAAAAAAAAAAAAAA","exporterId":"AAAAAAAAAAAAAAAAAAAAAA"})";
  EXPECT_EQ(Dump(e),
            std::string(R"({"id":"-____________________w","time":"2024-05-01T10:20:30.5+02:00",)") +
                R"("eventType":"exporter-success",)" + R"("triggerSuccessInfo":{"triggerId":)" + zeroTrigger +
                R"(,"projectName":"","triggerName":"","folder":"","file":"","taskId":")" + kZero + R"("},)" +
                R"("triggerErrorInfo":{"triggerId":)" + zeroTrigger +
                R"(,"projectName":"","triggerName":"","folder":"","file":"","error":""},)" +
                R"("exporterSuccessInfo":{"exporterId":{"projectId":"a6e4EJ2tEdGAtADAT9QwyA",)" +
                R"("exporterId":"AQIDBAUGBwgJCgsMDQ4PEA"},"projectName":"Accounting","exporterName":"Out",)" +
                R"("taskId":"-____________________w","folder":"/out","files":["/out/a.json"]},)" +
                R"("exporterErrorInfo":{"exporterId":)" + zeroExporter +
                R"(,"projectName":"","exporterName":"","taskId":")" + kZero +
                R"(","folder":"","files":null,"error":""}})");
}

TEST(RecordsJsonTest, EventConstructorsFillTheMatchingDetailRecord) {
  Trigger trigger{TriggerId{kProject, kTrigger}, "In", "Accounting", true, "/in", StatusType::Running};
  const Event ts = NewTriggerSuccessEvent(trigger, kTask, "a.pdf");
  EXPECT_EQ(ts.EventType, "trigger-success");
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(ts.Details).TriggerId, trigger.ID);
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(ts.Details).ProjectName, "Accounting");
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(ts.Details).TriggerName, "In");
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(ts.Details).Folder, "/in");
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(ts.Details).File, "a.pdf");
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(ts.Details).TaskId, kTask);
  // The high half of byte 6 of a UUID is its version, so this expects a version 4, randomly
  // generated id. The constructor fills in the id and the time itself.
  EXPECT_EQ(ts.ID.Uuid[6] >> 4, 4);
  EXPECT_FALSE(ts.Time.IsZero());

  Exporter exporter{ExporterId{kProject, kTrigger}, "Out", "Accounting", "/out", false, true, StatusType::Running};
  const Event ee = NewExporterErrorEvent(exporter, kTask, std::nullopt, "disk full");
  EXPECT_EQ(ee.EventType, "exporter-error");
  EXPECT_EQ(std::get<domain::ExporterErrorEventInfo>(ee.Details).ExporterName, "Out");
  EXPECT_EQ(std::get<domain::ExporterErrorEventInfo>(ee.Details).Error, "disk full");
  EXPECT_FALSE(std::get<domain::ExporterErrorEventInfo>(ee.Details).Files.has_value());
  EXPECT_NE(ee.ID, ts.ID);
  // An error event with no files says so with null.
  EXPECT_NE(Dump(ee).find(R"("folder":"/out","files":null,"error":"disk full")"), std::string::npos);
}

TEST(RecordsJsonTest, FileTaskStateWithZeroTimesAndIds) {
  FileTaskState s;
  s.File = "/in/a \"quoted\".pdf";
  s.TriggerId = TriggerId{kProject, kTrigger};
  s.TaskState = "pending";
  // The offset is -19800 seconds, so hours and minutes both count backwards and give "-05:30". All
  // nine digits of the fraction are kept. The creation time stays unset and is written as the
  // first instant of year 1.
  s.TaskStateUpdateTime = Time::FromCivil(2024, 1, 2, 3, 4, 5, 123456789, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(Dump(s), R"({"file":"/in/a \"quoted\".pdf","triggerId":{"projectId":"a6e4EJ2tEdGAtADAT9QwyA",)"
                     R"("triggerId":"AQIDBAUGBwgJCgsMDQ4PEA"},"taskId":"AAAAAAAAAAAAAAAAAAAAAA",)"
                     R"("taskCreatedAt":"0001-01-01T00:00:00Z","taskState":"pending","taskClientAction":"",)"
                     R"("taskStateUpdateTime":"2024-01-02T03:04:05.123456789-05:30"})");
}

TEST(RecordsJsonTest, EventRoundTripsThroughJson) {
  Exporter exporter{ExporterId{kProject, kTrigger}, "Out", "Accounting", "/out", false, true, StatusType::Running};
  Event e = NewExporterErrorEvent(exporter, kTask, std::vector<std::string>{"/out/a", "/out/b"}, "boom");
  const std::string text = Dump(e);
  // The text carries all four detail records, so the reader has to pick the one that applies. With
  // another one chosen, "boom" and the files would be missing from the second dump.
  auto back = ParseJson<Event>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(Dump(*back), text);
  EXPECT_TRUE(back->Time.Identical(e.Time));
}

TEST(RecordsJsonTest, ProjectAndExportSpecListsNeverFilledAreNull) {
  // A list that is absent is written as null, while one that is present but empty is written as
  // []. Setting the two lists differently shows both in one text.
  Project p{"p1", "Accounting", std::nullopt, std::vector<ExporterSettings>{}};
  EXPECT_EQ(Dump(p), R"({"id":"p1","name":"Accounting","triggers":null,"exporters":[]})");
  EXPECT_EQ(Dump(TaskExportSpec{}), R"({"documents":null})");

  // The member "x" is unknown and skipped. The second document is an empty object: it still counts
  // towards the size, but its files stay absent rather than becoming an empty list.
  auto spec = ParseJson<TaskExportSpec>(
      R"({"documents":[{"files":[{"folder":"f","filename":"n.json","source":"s","content":"c","url":"u","x":1}]},{}]})");
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  ASSERT_EQ(spec->Documents->size(), 2u);
  const FileExportSpec& f = (*(*spec->Documents)[0].Files)[0];
  EXPECT_EQ(f.Folder, "f");
  EXPECT_EQ(f.FileName, "n.json");
  EXPECT_EQ(f.Source, "s");
  EXPECT_EQ(f.Content, "c");
  EXPECT_EQ(f.URL, "u");
  EXPECT_FALSE((*spec->Documents)[1].Files.has_value());
}

TEST(RecordsJsonTest, ReadingLeavesMissingMembersAtZeroAndIgnoresUnknownOnes) {
  auto t = ParseJson<Trigger>(R"({"name":"In","unknown":{"deep":[1,2]},"status":2})");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Name, "In");
  EXPECT_EQ(t->Status, StatusType::Stopping);
  EXPECT_TRUE(t->ID.ProjectId.IsZero());
  EXPECT_FALSE(t->Enabled);
}

TEST(RecordsJsonTest, NullMembersReadAsMissing) {
  // The one real value stands between nulls, so reading it shows that a null neither fails the
  // parse nor ends it early.
  auto t = ParseJson<Trigger>(R"({"id":null,"name":null,"enabled":null,"folder":"/in","status":null})");
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Folder, "/in");
  EXPECT_TRUE(t->Name.empty());
  EXPECT_FALSE(t->Enabled);
  EXPECT_EQ(t->Status, StatusType::Idle);

  auto e = ParseJson<Exporter>(R"({"export_all_tasks":null,"status":null,"project_name":"P"})");
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(e->ProjectName, "P");
  auto state = ParseJson<FileTaskState>(R"({"file":null,"taskId":null,"taskState":"completed"})");
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->TaskState, "completed");
}

TEST(RecordsJsonTest, NamesThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  Event event = NewTriggerSuccessEvent(Trigger{.Name = "In\xff"}, kTask, "/in/caf\xe9 \xc3(.pdf");
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(event.Details).File, "/in/caf\xe9 \xc3(.pdf")
      << "the record keeps the real name";

  // JsonText is used here instead of Dump, since it is the writer that replaces ill-formed bytes.
  const std::string text = JsonText(Json(event));
  // The text is valid UTF-8 again (the parser checks), with a replacement character where the bad bytes were.
  Json back;
  ASSERT_NO_THROW(back = Json::parse(text)) << text;
  const std::string file = back["triggerSuccessInfo"]["file"];
  // The byte E9 announces a three-byte character, but a space follows. Only the broken byte is
  // replaced and the space survives.
  EXPECT_TRUE(file.starts_with("/in/caf\uFFFD ")) << file;
  EXPECT_TRUE(file.ends_with(".pdf")) << file;
  EXPECT_EQ(back["triggerSuccessInfo"]["triggerName"], "In\uFFFD");
  // The plain JSON flavour goes through the same text.
  nlohmann::json plain;
  ASSERT_NO_THROW(to_json(plain, event));
  EXPECT_EQ(plain["triggerSuccessInfo"]["file"], file);
}

TEST(RecordsJsonTest, ReadingErrors) {
  // Inside JSON only the short form of an id is accepted, although the functions that build ids
  // from text also take the hyphenated one. The id error comes through the JSON reader with its
  // own text unchanged.
  auto hyphenated = ParseJson<Trigger>(R"({"id":{"projectId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"}})");
  ASSERT_FALSE(hyphenated.has_value());
  EXPECT_TRUE(Is(hyphenated.error(), ErrInvalidEntityId));
  EXPECT_EQ(hyphenated.error().Text(), "invalid entity ID");

  // In turn: a string where a bool belongs, an array instead of an object, a text that breaks off,
  // and a time that cannot be parsed.
  EXPECT_FALSE(ParseJson<Trigger>(R"({"enabled":"yes"})").has_value());
  EXPECT_FALSE(ParseJson<Trigger>(R"([1])").has_value());
  EXPECT_FALSE(ParseJson<Trigger>(R"({"name":)").has_value());
  EXPECT_FALSE(ParseJson<FileTaskState>(R"({"taskCreatedAt":"yesterday"})").has_value());
}

TEST(RecordsTest, StatusTypeNames) {
  // The values 7 and -1 match no named status and fall back to "Unknown".
  const std::pair<int, const char*> cases[] = {
      {0, "Idle"}, {1, "Running"}, {2, "Stopping"}, {3, "WaitingForLock"}, {4, "WaitingForFolder"}, {7, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [value, name] : cases) EXPECT_EQ(String(static_cast<StatusType>(value)), name);
}

TEST(RecordsTest, FinalTaskStates) {
  for (const char* s : {"completed", "failed", "timed-out", "cancelled"}) EXPECT_TRUE(IsFinalTaskState(s)) << s;
  // The match is exact: "canceled" with one l is not final, nor is a state with a suffix, nor the
  // empty text.
  for (const char* s : {"pending", "running", "queued", "not-started", "pending:start_client_action", "canceled", ""})
    EXPECT_FALSE(IsFinalTaskState(s)) << s;
}

TEST(RecordsTest, IdentifiersFromTextReportTheProjectErrorFirst) {
  // Both texts are bad but fail differently. An error other than ErrInvalidEntityId can only come
  // from the project id, whereas below the project id is good and "bad" produces
  // ErrInvalidEntityId.
  auto both = NewTriggerIdFrom("x6ba7b810-9dad-11d1-80b4-00c04fd430c8", "bad");
  ASSERT_FALSE(both.has_value());
  EXPECT_FALSE(Is(both.error(), ErrInvalidEntityId)) << both.error().Text();

  auto trigger = NewTriggerIdFrom("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "bad");
  ASSERT_FALSE(trigger.has_value());
  EXPECT_TRUE(Is(trigger.error(), ErrInvalidEntityId));

  auto ok = NewExporterIdFrom("a6e4EJ2tEdGAtADAT9QwyA", "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->String(), "{a6e4EJ2tEdGAtADAT9QwyA a6e4EJ2tEdGAtADAT9QwyA}");
}

}  // namespace
}  // namespace nolvo::domain
