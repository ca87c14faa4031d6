/*
 * Feeds task listings to a reader that takes the body piece by piece and gives its verdict at the
 * end. Most checks go through one helper that writes a body in chosen chunks and then calls
 * Finish, and they compare either the tasks or the error text. They pin down that the place of the
 * cuts makes no difference, which malformed answers are refused, and that an unreadable answer
 * outranks a bad id. A last check covers Reset, which must come between a failed attempt and the
 * next one's first Write.
 */
#include "client/task_list_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvo::client {
namespace {

// Handed to the reader as the error for unreadable answers and expected back word for word, which
// tells such a failure from one about an id.
constexpr const char* kUnreadable = "could not parse List Tasks response";
constexpr const char* kFirst = "a6e4EJ2tEdGAtADAT9QwyA";
// The hyphenated form of an id, where the other two use the short form of 22 characters; a listing
// may mix both.
constexpr const char* kSecondLong = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kThird = "AAAAAAAAAAAAAAAAAAAAAQ";

// Dereferences the result without a check, so pass only text that is known to parse.
domain::EntityId Id(const char* text) { return *domain::NewEntityIdFrom(text); }

// Turns each task into one line, so that a failed comparison prints readable text. A task without
// collection and client action, such as the third of the sample, gives "<id>||p1|running|".
std::vector<std::string> Described(const std::vector<domain::Task>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) {
    out.push_back(t.ID.String() + "|" + t.CollectionID + "|" + t.ProjectID + "|" + t.State + "|" + t.ClientAction);
  }
  return out;
}

// A listing as the service writes it: members in any order, some unknown, one null, escapes and white space.
const std::string kSample = std::string("{\"count\": 3, \"tasks\": [\n") +  //
                            "  {\"id\": \"" + kFirst +
                            "\", \"file_collection_id\": \"c1\", \"project_id\": \"p1\", \"created_at\": "
                            "\"2026-01-02T03:04:05Z\", \"state\": \"pending:start_client_action\", "
                            "\"client_action\": \"export\", \"tags\": {\"a\": [1, 2.5, true]}},\n"
                            "  {\"state\": \"completed\", \"id\": \"" +
                            kSecondLong +
                            "\", \"project_id\": \"p\\u00e9\", \"client_action\": null},\n"
                            "  {\"id\": \"" +
                            kThird + "\", \"project_id\": \"p1\", \"state\": \"running\"}\n]}";

// Cuts are ascending offsets into the body. With a body of 10 bytes and cuts 3 and 7, the writes
// are 3, 4 and 3 bytes long; without cuts the whole body is one write. Write is expected to accept
// broken input as well, because the verdict comes from Finish.
Result<std::vector<domain::Task>> ReadInChunks(const std::string& body, const std::vector<std::size_t>& cuts,
                                               TaskWanted wanted = {}) {
  TaskListReader reader(std::move(wanted), Error(kUnreadable));
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    EXPECT_TRUE(reader.Write(std::string_view(body).substr(from, cut - from)));
    from = cut;
  }
  EXPECT_TRUE(reader.Write(std::string_view(body).substr(from)));
  return reader.Finish();
}

// Gives a fixed text for success, so that a comparison with an expected error fails with a message
// instead of reading an error that is not there.
std::string ErrorOf(const Result<std::vector<domain::Task>>& result) {
  return result ? std::string("no error") : result.error().Text();
}

// The cuts also fall inside escapes, numbers, literals and member names, where the reader must
// carry a half-read token over to the next write.
TEST(TaskListReaderTest, ReadsTheSameTasksWhereverTheAnswerIsCut) {
  const std::vector<domain::Task> expected = {
      {.ID = Id(kFirst),
       .CollectionID = "c1",
       .ProjectID = "p1",
       .State = "pending:start_client_action",
       .ClientAction = "export"},
      {.ID = Id(kSecondLong), .ProjectID = "p\xc3\xa9", .State = "completed"},
      {.ID = Id(kThird), .ProjectID = "p1", .State = "running"},
  };
  // For a sample of n bytes this makes n + 1 ways to split it: uncut, one cut at each offset from
  // 1 to n - 1, and finally a cut at all of these offsets, which writes single bytes.
  std::vector<std::vector<std::size_t>> splits = {{}};
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < kSample.size(); ++i) {
    splits.push_back({i});
    everyByte.push_back(i);
  }
  splits.push_back(everyByte);
  for (const auto& cuts : splits) {
    auto tasks = ReadInChunks(kSample, cuts);
    ASSERT_TRUE(tasks) << tasks.error().Text();
    ASSERT_EQ(Described(*tasks), Described(expected)) << cuts.size() << " cut(s) from " << (cuts.empty() ? 0 : cuts.front());
  }
}

// The second task's project is "p" followed by an accented letter, not "p1", so the filter drops
// it and the first and third remain.
TEST(TaskListReaderTest, KeepsOnlyTheTasksAskedAboutInTheServicesOrder) {
  const auto tasks = ReadInChunks(kSample, {}, [](const domain::Task& t) { return t.ProjectID == "p1"; });
  ASSERT_TRUE(tasks) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].ID, Id(kFirst));
  EXPECT_EQ((*tasks)[1].ID, Id(kThird));
}

// Refused are bad syntax, bytes after the end and wrong types in members the reader knows. Unknown
// members may hold any type, but their text must still be valid UTF-8. In RepeatedTasksLastWins
// the first list has a bad id and is replaced as a whole, so its error must vanish with it; the
// same good id twice then counts as 2.
TEST(TaskListReaderTest, JudgesAnswersAsTheWholeBodyDecoderDid) {
  const std::string good = std::string("{\"id\":\"") + kFirst + "\"}";
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: read, with `count` tasks
    std::size_t count = 0;
  };
  const std::vector<Case> cases = {
      {"NotJson", "tasks", kUnreadable},
      {"Truncated", "{\"tasks\":[" + good, kUnreadable},
      {"Empty", "", kUnreadable},
      {"TrailingBytes", "{\"tasks\":[]} x", kUnreadable},
      {"TopIsArray", "[" + good + "]", kUnreadable},
      {"TopIsString", "\"tasks\"", kUnreadable},
      {"TasksIsObject", "{\"tasks\":{}}", kUnreadable},
      {"TasksIsNumber", "{\"tasks\":1}", kUnreadable},
      {"TaskIsString", "{\"tasks\":[" + good + ",\"x\"]}", kUnreadable},
      {"TaskIsArray", "{\"tasks\":[[]]}", kUnreadable},
      {"MemberIsNumber", std::string("{\"tasks\":[{\"id\":\"") + kFirst + "\",\"state\":5}]}", kUnreadable},
      {"MemberIsObject", "{\"tasks\":[{\"project_id\":{\"id\":\"x\"}}]}", kUnreadable},
      {"CreatedAtIsBool", std::string("{\"tasks\":[{\"id\":\"") + kFirst + "\",\"created_at\":true}]}", kUnreadable},
      {"BrokenUtf8InUnknownMember", "{\"tasks\":[" + good + "],\"note\":\"\xff\"}", kUnreadable},
      {"NullTop", "null", "", 0},
      {"NoTasksMember", "{\"other\":[1,{\"tasks\":5}]}", "", 0},
      {"NullTasks", "{\"tasks\":null}", "", 0},
      {"UnknownMembersOfAnyType", std::string("{\"tasks\":[{\"id\":\"") + kFirst + "\",\"extra\":[{\"state\":1}]}]}", "",
       1},
      // A member given twice counts with its last value, as the decoder of the whole body had it.
      {"RepeatedMemberLastWins", std::string("{\"tasks\":[{\"id\":5,\"id\":\"") + kFirst + "\"}]}", "", 1},
      {"RepeatedTasksLastWins", "{\"tasks\":[{\"id\":\"bad\"}],\"tasks\":[" + good + "," + good + "]}", "", 2},
      {"RepeatedTasksBadLast", "{\"tasks\":[" + good + "],\"tasks\":7}", kUnreadable},
  };
  // An empty expected error marks an answer that must be read, and then the count decides.
  for (const Case& c : cases) {
    const auto tasks = ReadInChunks(c.body, {});
    if (c.error.empty()) {
      ASSERT_TRUE(tasks) << c.name << ": " << tasks.error().Text();
      EXPECT_EQ(tasks->size(), c.count) << c.name;
    } else {
      EXPECT_EQ(ErrorOf(tasks), c.error) << c.name;
    }
  }
}

TEST(TaskListReaderTest, AnIdThatDoesNotParseFailsTheWholeListingUnlessTheAnswerIsUnreadable) {
  const std::string bad = "{\"id\":\"not-an-id\"}";
  const std::string good = std::string("{\"id\":\"") + kFirst + "\"}";
  // The expected text is taken from the id parser itself, so a change of its wording does not
  // break this test. Should the parser accept the text, the result is "no error", which the
  // assertion below catches.
  const std::string expectedIdError = ErrorOf([] {
    auto id = domain::NewEntityIdFrom("not-an-id");
    return id ? Result<std::vector<domain::Task>>() : Result<std::vector<domain::Task>>(std::unexpected(id.error()));
  }());
  ASSERT_NE(expectedIdError, "no error");

  // Even when the bad task is one nobody asked about.
  auto none = [](const domain::Task&) { return false; };
  // Ids are parsed before the filter has its say, so a filter that refuses everything does not
  // hide the bad one.
  EXPECT_EQ(ErrorOf(ReadInChunks("{\"tasks\":[" + good + "," + good + "," + bad + "]}", {}, none)), expectedIdError);
  EXPECT_EQ(ErrorOf(ReadInChunks("{\"tasks\":[" + good + ",null]}", {})),
            ErrorOf([] {
              auto id = domain::NewEntityIdFrom("");
              return id ? Result<std::vector<domain::Task>>()
                        : Result<std::vector<domain::Task>>(std::unexpected(id.error()));
            }()))
      << "a null task has an empty id";
  // The answer's shape is judged first: a wrong type after the bad id makes it unreadable.
  EXPECT_EQ(ErrorOf(ReadInChunks("{\"tasks\":[" + bad + ",{\"id\":1}]}", {})), kUnreadable);
  EXPECT_EQ(ErrorOf(ReadInChunks("{\"tasks\":[" + bad + "]", {})), kUnreadable);
}

// The first write leaves an open array, a bad id and one good task behind. Leftovers would show as
// an error, or as 4 tasks where the sample has 3.
TEST(TaskListReaderTest, AResetForgetsWhatAFailedAttemptWrote) {
  TaskListReader reader({}, Error(kUnreadable));
  ASSERT_TRUE(reader.Write("{\"tasks\":[{\"id\":\"not-an-id\"},{\"id\":\"" + std::string(kFirst) + "\"}"));
  ASSERT_TRUE(reader.Reset());
  ASSERT_TRUE(reader.Write(kSample));
  const auto tasks = reader.Finish();
  ASSERT_TRUE(tasks) << tasks.error().Text();
  EXPECT_EQ(tasks->size(), 3u);
}

}  // namespace
}  // namespace nolvo::client
