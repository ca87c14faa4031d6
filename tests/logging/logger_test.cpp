/*
 * Checks logging from a single encoded line up to a logger that writes to disk. The encoder is
 * called directly with fixed input, so its output can be compared byte for byte; other tests put a
 * string sink or a memory core behind a Logger and look at what arrived. An entry goes from the
 * Logger, which adds the fields collected through With, to its cores, and the JSON core filters by
 * level and hands lines to a sink. The guard tests run throwing callables and read the error
 * entries back from a memory core.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "domain/records.h"
#include "logging/json_file_core.h"
#include "logging/memory_core.h"
#include "support/test_support.h"
#include "logging/guard.h"

namespace nolvo::logging {
namespace {

// A final newline yields no extra empty line: "a\nb\n" and "a\nb" both give two lines. A test that
// cares about the last newline has to look at the raw text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StringSink : public LineSink {
 public:
  // Appends without a separator, so the line breaks in text come from the core.
  void WriteLine(std::string_view line) override { text += line; }
  std::string text;
};

TEST(JsonFileCoreTest, LineHasFixedMembersThenAccumulatedThenEntryFields) {
  const Entry entry{Level::Warn, Time::FromCivil(2024, 5, 1, 10, 20, 30, 123456789, 7200), "lock \"held\"\n"};
  domain::TriggerId trigger;
  // The 16 bytes print as 22 characters of unpadded base64: 21 of them carry 126 bits, and the
  // last holds the remaining two bits, 01, filled up to 010000, which is Q.
  trigger.TriggerId.Uuid[15] = 1;
  const Field accumulated[] = {F("project", "p1"), F("trigger", trigger)};
  // The value of "big" is the largest unsigned 64-bit number; passed through a signed type it
  // would come out as -1.
  const Field own[] = {F("file", "/in/ä.pdf"),      F("error", Error::Wrap("moving", Error("denied"))),
                       F("count", 3),               F("big", std::uint64_t{18446744073709551615ULL}),
                       F("ok", true),               F("ratio", 0.25),
                       F("stack_trace", Bytes{"f1\n\tf2"})};
  // Encode returns the object without a line break. Of the 123456789 nanoseconds just .123 is
  // printed, and the offset of 7200 seconds becomes +0200.
  EXPECT_EQ(JsonFileCore::Encode(entry, 42, accumulated, own),
            R"({"level":"warn","timestamp":"2024-05-01T10:20:30.123+0200","message":"lock \"held\"\n","pid":42,)"
            R"("project":"p1","trigger":"{AAAAAAAAAAAAAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAAQ}","file":"/in/ä.pdf",)"
            R"("error":"moving: denied","count":3,"big":18446744073709551615,"ok":true,"ratio":0.25,)"
            R"("stack_trace":"f1\n\tf2"})");
}

TEST(JsonFileCoreTest, LevelNamesAndFiltering) {
  auto sink = std::make_shared<StringSink>();
  Logger log(std::make_shared<JsonFileCore>(Level::Info, sink));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  const auto lines = Lines(sink->text);
  // Debug lies below the Info threshold, so the first of the four calls leaves no line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"level":"info",)"));
  EXPECT_TRUE(lines[1].starts_with(R"({"level":"warn",)"));
  EXPECT_TRUE(lines[2].starts_with(R"({"level":"error",)"));
  EXPECT_EQ(sink->text.back(), '\n');
}

TEST(LoggerTest, DerivedLoggersKeepFieldOrderAndShareDestinations) {
  auto early = std::make_shared<MemoryCore>();
  Logger root(early);
  const Logger agent = root.With({F("project", "p")}).With({F("trigger", "t")});
  auto late = std::make_shared<MemoryCore>();
  root.AddCore(late);  // reaches loggers derived before it was added
  agent.Info("started", {F("folder", "/in")});
  root.Info("plain");

  for (const auto& core : {early, late}) {
    const auto entries = core->Entries();
    ASSERT_EQ(entries.size(), 2u);
    // Two fields come from the chained With calls and the third from the Info call itself. The
    // count is asserted first because the indexing below relies on it.
    ASSERT_EQ(entries[0].fields.size(), 3u);
    EXPECT_EQ(entries[0].fields[0].key, "project");
    EXPECT_EQ(entries[0].fields[1].key, "trigger");
    EXPECT_EQ(entries[0].fields[2].key, "folder");
    // With returned new loggers and left root as it was, so root's own entry carries no fields.
    EXPECT_TRUE(entries[1].fields.empty());
  }
}

TEST(LoggerTest, DefaultLoggerDropsEverything) {
  Logger none;
  none.Error("nobody hears this");
  none.Sync();
}

TEST(LoggerTest, ParseLevelAcceptsTheFourNamesInAnyCase) {
  // The accepted name is "warning", although entries are written with the level "warn"; the short
  // form is among the refused ones below.
  const std::pair<const char*, Level> good[] = {
      {"debug", Level::Debug}, {"Debug", Level::Debug}, {"INFO", Level::Info}, {"warning", Level::Warn},
      {"Warning", Level::Warn}, {"error", Level::Error}};
  for (const auto& [text, level] : good) {
    auto parsed = ParseLevel(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, level);
  }
  // The message quotes the input in lower case, so "Verbose" is reported as 'verbose'.
  const std::pair<const char*, const char*> bad[] = {
      {"warn", "'warn' is not a valid value for loglevel"},
      {"Verbose", "'verbose' is not a valid value for loglevel"},
      {"", "'' is not a valid value for loglevel"}};
  for (const auto& [text, message] : bad) {
    auto parsed = ParseLevel(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().Text(), message);
  }
}

TEST(NewLoggerTest, WritesJsonLinesWithPidIntoTheFile) {
  testing::TempDir dir;
  const std::string path = (dir / "agent.log").string();
  auto log = NewLogger("Debug", path);
  ASSERT_TRUE(log.has_value());
  log->Debug("first");
  log->With({F("project", "p")}).Warn("second", {F("error", Error("x"))});
  log->Sync();

  const auto lines = Lines(testing::ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  const std::string pid = fmt::format(R"("pid":{})", ::getpid());
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with(R"({"level":)")) << line;
    EXPECT_NE(line.find(pid), std::string::npos) << line;
    // ordered_json keeps the members in the order of the text. The plain json type sorts its keys
    // and would put "error" first in the second line.
    auto parsed = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(parsed.begin().key(), "level");
  }
  // Matches one unbroken run of text, which pins the pid between the message and the fields, and
  // the With field before the entry's own.
  EXPECT_NE(lines[1].find(R"("message":"second",)" + pid + R"(,"project":"p","error":"x"})"), std::string::npos)
      << lines[1];
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(NewLoggerTest, InfoLevelLeavesOutDebugEntries) {
  testing::TempDir dir;
  const std::string path = (dir / "agent.log").string();
  auto log = NewLogger("info", path);
  ASSERT_TRUE(log.has_value());
  log->Debug("hidden");
  log->Info("shown");
  const auto lines = Lines(testing::ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("shown"), std::string::npos);
}

TEST(NewLoggerTest, InvalidLevelFails) {
  testing::TempDir dir;
  auto log = NewLogger("warn", (dir / "agent.log").string());
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().Text(), "'warn' is not a valid value for loglevel");
}

TEST(GuardTest, UnexpectedFailureIsLoggedWithPanicAndStackTrace) {
  auto core = std::make_shared<MemoryCore>();
  Logger log(core);
  // The return value tells the outcome: false when the callable threw, true when it came back
  // normally. The second call must add no entry, hence the single one expected below.
  EXPECT_FALSE(RunGuarded(log, [] { throw std::runtime_error("index out of range"); }));
  EXPECT_TRUE(RunGuarded(log, [] {}));
  const auto entries = core->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::Error);
  EXPECT_EQ(entries[0].message, "index out of range");
  EXPECT_EQ(entries[0].FieldText("panic"), "index out of range");
  ASSERT_TRUE(entries[0].FieldText("stack_trace").has_value());
  EXPECT_FALSE(entries[0].FieldText("stack_trace")->empty());
}

TEST(GuardTest, NonStandardExceptionsAreCaughtToo) {
  auto core = std::make_shared<MemoryCore>();
  Logger log(core);
  // An int carries no text, so just the number of entries covers it; a thrown string becomes the
  // message itself.
  EXPECT_FALSE(RunGuarded(log, [] { throw 42; }));
  EXPECT_FALSE(RunGuarded(log, [] { throw std::string("text"); }));
  ASSERT_EQ(core->Entries().size(), 2u);
  EXPECT_EQ(core->Entries()[1].message, "text");
}

}  // namespace
}  // namespace nolvo::logging
