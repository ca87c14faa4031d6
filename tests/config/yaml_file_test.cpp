/*
 * Fixes how a single string is written as a YAML value and how a YAML text is read back into typed
 * fields. Scalar picks the quoting, ParseDocument turns a text into a document or an error, and
 * the field functions take one key from that document. A field result has two layers: the outer
 * one fails when the value has the wrong kind, the inner one is empty when the key is missing or
 * null. The error texts are compared too, including the line numbers they carry.
 */
#include "config/yaml_file.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nolvo::config::yaml {
namespace {

// The second member is the exact text expected after the key, with any quotes and escapes
// included.
struct ScalarCase {
  const char* text;
  const char* written;
};

class ScalarTest : public ::testing::TestWithParam<ScalarCase> {};

// This compares the written bytes, which is stricter than the round trip below: "live" in quotes
// would read back as the same string but fail here.
TEST_P(ScalarTest, WritesTheLayoutEarlierReleasesWrote) { EXPECT_EQ(Scalar(GetParam().text), GetParam().written); }

// Three styles appear. Text that cannot be misread stays plain. Double quotes go around the empty
// text, around words a reader could take for a boolean, null, number or date (1:20 is a base 60
// number in YAML 1.1), and around text that needs escapes. Single quotes protect YAML syntax, and
// a quote inside them is doubled, so 'q becomes '''q'. Position matters: it's stays plain because
// its quote is not the first character, and a dash needs quoting before a space but not before a
// letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalarTest,
    ::testing::Values(ScalarCase{"live", "live"}, ScalarCase{"", "\"\""},
                      ScalarCase{"https://api.nolvo.cloud", "https://api.nolvo.cloud"},
                      ScalarCase{"/home/u/My Scans", "/home/u/My Scans"},
                      ScalarCase{"a6e4EJ2tEdGAtADAT9QwyA", "a6e4EJ2tEdGAtADAT9QwyA"},
                      ScalarCase{"-AAAAAAAAAAAAAAAAAAAAA", "-AAAAAAAAAAAAAAAAAAAAA"}, ScalarCase{"true", "\"true\""},
                      ScalarCase{"yes", "\"yes\""}, ScalarCase{"Off", "\"Off\""}, ScalarCase{"null", "\"null\""},
                      ScalarCase{"~", "\"~\""}, ScalarCase{"123", "\"123\""}, ScalarCase{"-1.5e3", "\"-1.5e3\""},
                      ScalarCase{"0x1F", "\"0x1F\""}, ScalarCase{"2024-05-01", "\"2024-05-01\""},
                      ScalarCase{"1:20", "\"1:20\""}, ScalarCase{"a: b", "'a: b'"}, ScalarCase{"#x", "'#x'"},
                      ScalarCase{"x #y", "'x #y'"}, ScalarCase{" lead", "' lead'"}, ScalarCase{"trail ", "'trail '"},
                      ScalarCase{"- x", "'- x'"}, ScalarCase{"'q", "'''q'"}, ScalarCase{"it's", "it's"},
                      ScalarCase{"@x", "'@x'"}, ScalarCase{"line\nbreak", "\"line\\nbreak\""},
                      ScalarCase{"tab\t\"q\"\\", "\"tab\\t\\\"q\\\"\\\\\""}, ScalarCase{"Büro", "Büro"}));

// Whatever the text, a YAML reader takes back exactly the string that was written.
TEST(Scalar, EveryTextReadsBackUnchanged) {
  // Many entries come in pairs where one character decides the meaning, such as "a: b" and "a:b"
  // or "a #c" and "a#c". Others are special only to some YAML versions, such as y, on, 017 and
  // 1_000, and must survive whichever rules the reader follows.
  const std::vector<std::string> texts = {"",
                                          " ",
                                          "plain",
                                          "with space",
                                          "a: b",
                                          "a:b",
                                          "key:",
                                          "? q",
                                          "?x",
                                          "- ",
                                          "-",
                                          "--- doc",
                                          "...",
                                          "[x]",
                                          "{x}",
                                          "a, b",
                                          "a,b",
                                          "*alias",
                                          "&anchor",
                                          "!tag",
                                          "|",
                                          ">",
                                          "%x",
                                          "@x",
                                          "`x",
                                          "\"dq\"",
                                          "'sq'",
                                          "x'y",
                                          "#c",
                                          "a #c",
                                          "a#c",
                                          "tab\tinside",
                                          "new\nline",
                                          "\r",
                                          "bell\a",
                                          "back\\slash",
                                          "C:\\Users\\x",
                                          "true",
                                          "False",
                                          "NO",
                                          "on",
                                          "y",
                                          "n",
                                          "~",
                                          "null",
                                          "NULL",
                                          "0",
                                          "-0",
                                          "+1",
                                          "1_000",
                                          "0o17",
                                          "017",
                                          "0b101",
                                          ".5",
                                          "1.",
                                          "1e10",
                                          ".inf",
                                          "-.Inf",
                                          ".NaN",
                                          "1:20:30",
                                          "2024-05-01",
                                          "2024-05-01T10:20:30Z",
                                          "2024-5-1 10:20",
                                          "<<",
                                          "=",
                                          "Ünïcödé ✓",
                                          "trailing space ",
                                          "  two leading",
                                          "s3cr3t/+==",
                                          "https://api.nolvo.cloud/v1?q=a&b=c#frag"};
  for (const auto& text : texts) {
    // Scalar returns the value alone, so the key, the space after the colon and the final line
    // break have to be added here.
    const std::string doc = "key: " + Scalar(text) + "\n";
    auto parsed = ParseDocument(doc);
    ASSERT_TRUE(parsed.has_value()) << doc << parsed.error().Text();
    auto read = StringField(*parsed, "key");
    ASSERT_TRUE(read.has_value()) << doc;
    // A null would pass here as the empty text. For all other texts the next check states plainly
    // that the value was lost as a null, as would happen to an unquoted "~".
    EXPECT_EQ(read->value_or(""), text) << doc;
    if (!text.empty()) {
      EXPECT_TRUE(read->has_value()) << "read as null: " << doc;
    }
  }
}

// An empty file, blank lines and a lone comment hold no node, so the result is an error with its
// own text and not an empty document.
TEST(ParseDocument, TextWithoutADocumentIsEndOfInput) {
  for (const char* text : {"", "\n\n", "# only a comment\n"}) {
    auto parsed = ParseDocument(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().Text(), "EOF");
  }
}

TEST(ParseDocument, SyntaxErrorNamesTheLine) {
  auto parsed = ParseDocument("a: 1\nb: [unclosed\n");
  ASSERT_FALSE(parsed.has_value());
  // Only the start of the message is compared, so the test does not depend on the line where the
  // parser gives up on the open bracket.
  EXPECT_TRUE(parsed.error().Text().starts_with("yaml: line ")) << parsed.error().Text();
}

// The YAML library never returns from a stream in which a document opens with a token that cannot start a node
// (a stray flow entry); a hand-edited file like that must be refused like any other syntax error instead of
// hanging the agent.
TEST(ParseDocument, ADocumentOpeningWithAStrayTokenIsASyntaxError) {
  // The number is the line of the stray comma, counted from 1 over the whole stream: blank lines,
  // comments, directives and "---" count too, as does an earlier document. So "# note", a blank
  // line and ", a" give 3. A byte order mark or leading NUL bytes do not hide the comma. The last
  // text is built with its length, 8, because a plain C string would end at the first NUL.
  const std::vector<std::pair<std::string, int>> cases = {
      {",", 1},
      {", a: b\n", 1},
      {"  , a\n", 1},
      {"# note\n\n, a\n", 3},
      {"---\n, a\n", 2},
      {"--- , a\n", 1},
      {"%YAML 1.2\n---\n, folders: []\n", 3},
      {"\xEF\xBB\xBF, a\n", 1},
      {", projectId: a6e4, folderPath: \"/a: b\", exportAllTasks{s: true, status: 3}\n", 1},
      {"folders: []\n---\n, a\n", 3},
      {std::string("\0\0\0, yss", 8), 1},
  };
  for (const auto& [text, line] : cases) {
    auto parsed = ParseDocument(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().Text(), "yaml: line " + std::to_string(line) + ": did not find expected node content")
        << text;
  }
  // A comma elsewhere is the library's business as before.
  for (const char* text : {"a: x, y\n", "a: [b, c]\n", "- a, b\n", "a: 1\n# , no\n"}) {
    // Here the comma follows a node that has already begun, separates entries inside brackets or
    // sits in a comment. A check for stray commas that reached too far would refuse these valid
    // files.
    EXPECT_TRUE(ParseDocument(text).has_value()) << text;
  }
}

TEST(Fields, MissingOrNullIsAbsentAndWrongKindFails) {
  auto doc = ParseDocument("s: text\nn: ~\nb: true\ni: 42\nlist: [1]\nbad: maybe\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(StringField(*doc, "s")->value_or(""), "text");
  // An explicit null and a missing key look the same to the caller: the read succeeds and holds no
  // value.
  EXPECT_FALSE(StringField(*doc, "n")->has_value());
  EXPECT_FALSE(StringField(*doc, "missing")->has_value());
  EXPECT_EQ(BoolField(*doc, "b")->value_or(false), true);
  EXPECT_EQ(IntField(*doc, "i")->value_or(0), 42);

  auto list = StringField(*doc, "list");
  ASSERT_FALSE(list.has_value());
  // The line is that of the offending value, the fifth of the text above. For a sequence the
  // message gives just the tag, while for a scalar, as below, it also quotes the text between
  // backticks.
  EXPECT_EQ(list.error().Text(), "yaml: unmarshal errors:\n  line 5: cannot unmarshal !!seq into string");
  auto bad = BoolField(*doc, "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "yaml: unmarshal errors:\n  line 6: cannot unmarshal !!str `maybe` into bool");
  EXPECT_FALSE(IntField(*doc, "s").has_value());
}

}  // namespace
}  // namespace nolvo::config::yaml
