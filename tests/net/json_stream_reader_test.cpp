/*
 * Checks a JSON reader that takes its input in pieces against nlohmann's reader, which takes the
 * same document whole. Two recorders turn the callbacks of both readers into the same short texts,
 * so that verdicts and events can be compared directly. Each document is fed whole, cut once at
 * every position, and byte by byte. Two further tests cover what the receiver of the events can
 * decide: to stop the reading, or to do without the text of strings.
 */
#include "net/json_stream_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace nolvo::net {
namespace {

// The events as text, so that two readers can be compared.
class Recorder final : public JsonEvents {
 public:
  std::vector<std::string> seen;
  bool Null() override { return add("null"); }
  bool Boolean(bool value) override { return add(value ? "true" : "false"); }
  // The event carries no value, so the number's text is not compared, only that one was read at
  // this place.
  bool Number() override { return add("number"); }
  bool String(std::string_view value) override { return add("string:" + std::string(value)); }
  bool Key(std::string_view name) override { return add("key:" + std::string(name)); }
  bool StartObject() override { return add("{"); }
  bool EndObject() override { return add("}"); }
  bool StartArray() override { return add("["); }
  bool EndArray() override { return add("]"); }

 private:
  bool add(std::string event) {
    seen.push_back(std::move(event));
    return true;
  }
};

// The same events from nlohmann's own reader, which judges the documents the agent reads whole.
class NlohmannRecorder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> seen;
  bool null() override { return add("null"); }
  bool boolean(bool value) override { return add(value ? "true" : "false"); }
  // The three kinds of number all become one text, because the reader under test does not tell
  // them apart.
  bool number_integer(number_integer_t) override { return add("number"); }
  bool number_unsigned(number_unsigned_t) override { return add("number"); }
  bool number_float(number_float_t, const string_t&) override { return add("number"); }
  bool string(string_t& value) override { return add("string:" + value); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& name) override { return add("key:" + name); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool add(std::string event) {
    seen.push_back(std::move(event));
    return true;
  }
};

// The events count only for accepted documents; for a refused one the two readers may have
// reported different amounts before they stopped.
struct Outcome {
  bool accepted;
  std::vector<std::string> events;
};

// The cuts are ascending offsets into the document; with none, it goes in as one piece. For "null"
// and the cuts 1 and 3 the pieces are "n", "ul" and "l".
Outcome ReadInChunks(const std::string& document, const std::vector<std::size_t>& cuts) {
  Recorder recorder;
  JsonStreamReader reader(recorder);
  std::size_t from = 0;
  bool fine = true;
  for (std::size_t cut : cuts) {
    // Feed stands to the left of && so that it is called even after a refusal. The reader
    // therefore gets the remaining pieces too, and one refusal is enough to make the outcome
    // false.
    fine = reader.Feed(std::string_view(document).substr(from, cut - from)) && fine;
    from = cut;
  }
  fine = reader.Feed(std::string_view(document).substr(from)) && fine;
  // Some errors show only here: "[1" or "tru" is a fair beginning until the input is known to be
  // over.
  fine = reader.Finish() && fine;
  return {fine, recorder.seen};
}

Outcome ReadWithNlohmann(const std::string& document) {
  NlohmannRecorder recorder;
  // The last argument makes nlohmann strict: anything but white space after the document is
  // refused, as in "{} {}".
  const bool accepted = nlohmann::json::sax_parse(document, &recorder, nlohmann::json::input_format_t::json, true);
  return {accepted, recorder.seen};
}

// Documents chosen for the parts of the grammar where a reader that resumes between chunks can go wrong: a
// token, an escape or a multi-byte character cut in two, and what nlohmann refuses that a lax reader takes.
const std::vector<std::string>& Documents() {
  // Texts with a NUL byte are built with an explicit length, since a plain literal would end
  // there. The numbers probe the range of a double: 1e308 fits, 1e309 is refused, 1e-400 is too
  // small yet accepted, and an exponent of 330 passes when enough zeros stand before the first
  // digit. A new document needs no expected result, as nlohmann supplies it.
  static const std::vector<std::string> documents = {
      // accepted
      R"({"tasks":[{"id":"a","n":12,"f":-0.5e+3,"t":true,"x":false,"z":null,"o":{},"a":[]}]})",
      " \t\r\n[1, [2, {\"k\": [null]}], \"s\"] \n",
      "null",
      "0",
      "-0",
      "123456789012345678901234567890",
      "1e308",
      "1e-400",
      "0.0000000000000000000000000000001e330",
      "18446744073709551616",
      R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83d\ude00 \u0000")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xf4\x8f\xbf\xbf\"",
      "\xef\xbb\xbf{\"bom\":1}",
      R"({"a":1,"a":2})",
      // A NUL byte where a token may begin is the end of the input for nlohmann's reader of text.
      std::string("2\0(", 3),
      std::string("{\"a\":[]} \0 {{{", 13),
      // refused
      std::string("[1,\0]", 5),
      std::string("\"a\0\"", 4),
      std::string("tr\0ue", 5),
      std::string("\0{}", 3),
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "1e",
      "1e+",
      "-",
      "+1",
      "1e309",
      "-1e400",
      "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
      "tru",
      "truex",
      "nul",
      "[True]",
      "{} {}",
      "{}x",
      "\"unterminated",
      "\"tab\tinside\"",
      R"("\x")",
      R"("\u12G4")",
      R"("\ud83d")",
      R"("\ud83d\u0041")",
      R"("\ude00")",
      "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xc3\"",
      "\"\x80\"",
      "\xef\xbb{}",
      "\xef{}",
      "{}\xef\xbb\xbf",
      "/* comment */ {}",
      "[\"a\"]]",
      "[}",
      "{]",
  };
  return documents;
}

TEST(JsonStreamReaderTest, JudgesEveryDocumentAsNlohmannDoesWhateverTheChunks) {
  for (const std::string& document : Documents()) {
    const Outcome expected = ReadWithNlohmann(document);
    // Starts with one empty list of cuts, the whole document. A document of 4 bytes adds {1}, {2}
    // and {3}, then {1, 2, 3}, which makes 5 runs.
    std::vector<std::vector<std::size_t>> splits = {{}};
    for (std::size_t i = 1; i < document.size(); ++i) splits.push_back({i});
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < document.size(); ++i) everyByte.push_back(i);
    splits.push_back(everyByte);

    for (const auto& cuts : splits) {
      const Outcome got = ReadInChunks(document, cuts);
      const std::string where = "document [" + document + "], " + std::to_string(cuts.size()) + " cut(s) from " +
                                (cuts.empty() ? std::string("none") : std::to_string(cuts.front()));
      ASSERT_EQ(got.accepted, expected.accepted) << where;
      if (expected.accepted) {
        ASSERT_EQ(got.events, expected.events) << where;
      }
    }
  }
}

TEST(JsonStreamReaderTest, StopsWhenTheEventsSayNoAndCanStartOver) {
  struct Refusing final : JsonEvents {
    int calls = 0;
    bool Null() override { return ++calls, true; }
    bool Boolean(bool) override { return ++calls, true; }
    bool Number() override { return ++calls, false; }
    bool String(std::string_view) override { return ++calls, true; }
    bool Key(std::string_view) override { return ++calls, true; }
    bool StartObject() override { return ++calls, true; }
    bool EndObject() override { return ++calls, true; }
    bool StartArray() override { return ++calls, true; }
    bool EndArray() override { return ++calls, true; }
  } events;
  JsonStreamReader reader(events);
  // The calls are the opening bracket, the null and the number, which refuses. The second null,
  // though in the same piece, must not be reported, nor the bracket fed next.
  EXPECT_FALSE(reader.Feed("[null, 1, null"));
  EXPECT_FALSE(reader.Feed("]"));
  EXPECT_FALSE(reader.Finish());
  EXPECT_EQ(events.calls, 3) << "nothing is reported after the refusal";

  reader.Reset();
  // Resetting the reader leaves the receiver alone, so its count is cleared by hand. The 3 below
  // is the bracket, the null and the closing bracket.
  events.calls = 0;
  EXPECT_TRUE(reader.Feed("[null]"));
  EXPECT_TRUE(reader.Finish());
  EXPECT_EQ(events.calls, 3);
}

TEST(JsonStreamReaderTest, AStringNobodyWantsIsCheckedButNotKept) {
  struct Unwanted final : JsonEvents {
    std::vector<std::string> strings;
    bool Null() override { return true; }
    bool Boolean(bool) override { return true; }
    bool Number() override { return true; }
    bool String(std::string_view value) override { return strings.emplace_back(value), true; }
    bool Key(std::string_view name) override { return strings.emplace_back(name), true; }
    bool StartObject() override { return true; }
    bool EndObject() override { return true; }
    bool StartArray() override { return true; }
    bool EndArray() override { return true; }
    // Makes the reader report a string value as an empty text. The event still comes, so the
    // receiver can follow the structure, and keys keep their text.
    bool WantsString() override { return false; }
  } events;
  JsonStreamReader reader(events);
  EXPECT_TRUE(reader.Feed(R"({"key":"a long value \u00e9"})"));
  EXPECT_TRUE(reader.Finish());
  EXPECT_EQ(events.strings, (std::vector<std::string>{"key", ""})) << "keys are always kept";

  reader.Reset();
  // The byte c3 opens a two-byte UTF-8 character, and "(" cannot be its second byte.
  EXPECT_FALSE(reader.Feed("\"bad \xc3(\"")) << "an unwanted string is still checked";
  EXPECT_FALSE(reader.Finish());
}

}  // namespace
}  // namespace nolvo::net
