/*
 * Turns strings into YAML scalars for writing, and YAML text into checked, optional fields for
 * reading. Scalar tests a string with the hand-written matchers and picks one of three quoting
 * styles. On the reading side, the text from ReadConfigFile can go to ParseDocument, and the node
 * that returns can be checked with ExpectMapping and read key by key; the typed field readers
 * share ScalarField, which finds its value with Lookup. ParseDocument turns the YAML library's
 * exceptions into error results, and no state is kept between calls.
 */
#include "config/yaml_file.h"

#include <cerrno>
#include <fstream>
#include <optional>
#include <cctype>
#include <sstream>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <fmt/format.h>

#include "fs/directory.h"
#include "fs/os_error.h"

namespace nolvo::config::yaml {

namespace {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A cursor over a text for the hand-written matchers below. They take the place of regular expressions, whose
// first use builds shared state behind the caller's back (a data race report under ThreadSanitizer) and which
// cost far more than these checks.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return i_ == s_.size(); }
  std::size_t Pos() const { return i_; }
  // Lets a matcher go back to a saved position and try its next alternative, since a failed
  // attempt may already have taken characters.
  void Reset(std::size_t pos) { i_ = pos; }
  // Moves on only when the character matches; at the end of the text it returns false, so callers
  // need no end test of their own.
  bool Take(char c) {
    if (AtEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  template <typename Pred>
  bool TakeIf(Pred pred) {
    if (AtEnd() || !pred(s_[i_])) return false;
    ++i_;
    return true;
  }
  // Returns how many characters were taken: callers compare it with 0 where the pattern says "+"
  // and ignore it where it says "*".
  template <typename Pred>
  std::size_t TakeWhile(Pred pred) {
    std::size_t n = 0;
    while (TakeIf(pred)) ++n;
    return n;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool IsDigitOrUnderscore(char ch) { return IsDigit(ch) || ch == '_'; }

// [-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)
bool IsYamlInt(std::string_view s) {
  Cursor c(s);
  if (!c.Take('-')) c.Take('+');
  const std::size_t start = c.Pos();
  const auto whole = [&](auto pred) { return c.TakeWhile(pred) > 0 && c.AtEnd(); };
  // `whole` demands at least one character and nothing after it, so "0b" alone fails here.
  if (c.Take('0') && c.Take('b') && whole([](char ch) { return ch == '0' || ch == '1' || ch == '_'; })) return true;
  c.Reset(start);
  const auto octal = [](char ch) { return (ch >= '0' && ch <= '7') || ch == '_'; };
  if (c.Take('0')) {
    const std::size_t afterZero = c.Pos();
    if (c.Take('o') && whole(octal)) return true;
    // The "o" is optional: "017" fails at the "o", comes back to just after the zero and matches
    // "17" as octal digits.
    c.Reset(afterZero);
    if (whole(octal)) return true;
  }
  c.Reset(start);
  if (c.Take('0') && c.Take('x') &&
      whole([](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0 || ch == '_'; })) {
    return true;
  }
  c.Reset(start);
  // The comma drops the count because one digit is enough: "0" matches only here, and so does
  // "089", whose 8 and 9 are not octal.
  return c.TakeIf(IsDigit) && (c.TakeWhile(IsDigitOrUnderscore), c.AtEnd());
}

// [-+]?(\.[0-9_]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?
bool IsYamlFloat(std::string_view s) {
  Cursor c(s);
  if (!c.Take('-')) c.Take('+');
  if (c.Take('.')) {
    // A leading dot needs something after it, so "." is no number while ".5" is; after a digit the
    // fraction may be empty, as in "1.".
    if (c.TakeWhile(IsDigitOrUnderscore) == 0) return false;
  } else {
    if (!c.TakeIf(IsDigit)) return false;
    c.TakeWhile(IsDigitOrUnderscore);
    if (c.Take('.')) c.TakeWhile(IsDigitOrUnderscore);
  }
  if (c.AtEnd()) return true;
  if (!c.Take('e') && !c.Take('E')) return false;
  if (!c.Take('-')) c.Take('+');
  return c.TakeWhile(IsDigit) > 0 && c.AtEnd();
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool IsYamlBase60(std::string_view s) {
  Cursor c(s);
  if (!c.Take('-')) c.Take('+');
  if (!c.TakeIf(IsDigit)) return false;
  c.TakeWhile(IsDigitOrUnderscore);
  int groups = 0;
  while (c.Take(':')) {
    // [0-5]?[0-9]: one digit, or two with the first at most 5.
    const std::size_t at = c.Pos();
    if (!c.TakeIf(IsDigit)) return false;
    const std::size_t afterOne = c.Pos();
    if (!c.AtEnd() && c.TakeIf(IsDigit)) {
      // In "1:75" the 7 cannot lead a pair, so the cursor goes back to just after it; the 5 is
      // then left over and the match fails. "12:30" passes with one group.
      if (s[at] > '5') c.Reset(afterOne);
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (c.Take('.')) c.TakeWhile(IsDigitOrUnderscore);
  return c.AtEnd();
}

// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?
bool IsYamlDate(std::string_view s) {
  Cursor c(s);
  for (int i = 0; i < 4; ++i) {
    if (!c.TakeIf(IsDigit)) return false;
  }
  for (int part = 0; part < 2; ++part) {
    if (!c.Take('-') || !c.TakeIf(IsDigit)) return false;
    // The second digit of a month or day is optional, so "2024-1-5" matches too.
    c.TakeIf(IsDigit);
  }
  // Whatever follows the separator is accepted unread, so "2024-01-02 draft" also counts as a date
  // and is merely quoted.
  return c.AtEnd() || c.Take('T') || c.Take('t') || c.Take(' ');
}

// Texts that YAML 1.1 readers take for something other than a string when written plain.
bool ResolvesToNonString(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "~",     "null",  "Null", "NULL", "y",   "Y",   "yes", "Yes", "YES", "n",    "N",    "no",   "No",   "NO",
      "true",  "True",  "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF", ".nan", ".NaN",
      ".NAN",  "<<",    ".inf", ".Inf", ".INF", "-.inf", "-.Inf", "-.INF", "+.inf", "+.Inf", "+.INF"};
  // Besides forcing quotes on empty text, this keeps PlainAllowed, which Scalar calls later, from
  // taking front() and back() of an empty view.
  if (s.empty()) return true;
  for (std::string_view word : kWords) {
    if (s == word) return true;
  }
  const char first = s.front();
  // The four matchers can only succeed on these first characters, so ordinary words skip them.
  if (!IsDigit(first) && first != '-' && first != '+' && first != '.') return false;
  return IsYamlInt(s) || IsYamlFloat(s) || IsYamlBase60(s) || IsYamlDate(s);
}

// Characters that plain or single-quoted text cannot carry.
bool NeedsEscapes(std::string_view s) {
  // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and pass for control characters.
  for (const unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// Whether a block-context mapping value may be written plain (YAML's indicator rules).
bool PlainAllowed(std::string_view s) {
  // At the start of a line these would read as document markers.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (IsBlank(s.front()) || IsBlank(s.back())) return false;
  static constexpr std::string_view kLeading = "#,[]{}&*!|>'\"%@`";
  const auto followedByBlank = [&](std::size_t i) { return i + 1 == s.size() || IsBlank(s[i + 1]); };
  if (kLeading.find(s.front()) != std::string_view::npos) return false;
  // These three are indicators only before a blank or the end: "- a" and "-" are refused, "-a" is
  // allowed.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && followedByBlank(0)) return false;
  // Starts at 1 because the first character is judged above and the "#" test looks one back. "a:
  // b", "a:" and "a #b" are refused; "a:b" and "a#b" stay plain.
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':' && followedByBlank(i)) return false;
    if (s[i] == '#' && IsBlank(s[i - 1])) return false;
  }
  return true;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\v': out += "\\v"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1b: out += "\\e"; break;
      default:
        // Control characters without a short escape become two hex digits, so 0x01 is written
        // \x01; bytes from 0x80 up are copied as they are, which keeps UTF-8 text intact.
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\x{:02X}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (const char ch : s) {
    // A quote is doubled, the only escape this style has: "# it's" becomes '# it''s'.
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
  return out;
}

std::string KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "!!map";
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Null: return "!!null";
    default: return "!!str";
  }
}

Error WrongKind(const YAML::Node& node, std::string_view into) {
  const std::string shown = node.IsScalar() ? " `" + node.Scalar() + "`" : "";
  return Error(fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {}{} into {}", node.Mark().line + 1,
                           KindName(node), shown, into));
}

// The value under `key`, or an undefined node. Keys are compared as written.
YAML::Node Lookup(const YAML::Node& map, std::string_view key) {
  // Anything but a mapping, such as the null node of an empty document, acts as a mapping without
  // keys. With duplicate keys the first one met is returned.
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Separates three outcomes: nullopt for a missing or null value, the converted value, or an error.
// A scalar that does not convert, such as an integer too large for T, gets the same message as a
// list or mapping.
template <typename T>
Result<std::optional<T>> ScalarField(const YAML::Node& map, std::string_view key, std::string_view into) {
  const YAML::Node value = Lookup(map, key);
  if (!value.IsDefined() || value.IsNull()) return std::nullopt;
  if (!value.IsScalar()) return Fail(WrongKind(value, into));
  T converted{};
  if (!YAML::convert<T>::decode(value, converted)) return Fail(WrongKind(value, into));
  return converted;
}

// Watches the documents of a stream go by. The YAML library never returns from a stream in which a document
// opens with a token that cannot start a node (a stray "," or "]", say): it makes an empty document of it
// without moving on, for ever, allocating as it goes. Such a document starts where the one before it started.
class DocumentWatcher final : public YAML::EventHandler {
 public:
  int Documents() const { return documents_; }
  // The line (counted from 1) of a document that made no progress, if one did.
  std::optional<int> StalledLine() const { return stalledLine_; }

  // Two documents starting at the same position mean the parser is stuck. The count keeps the
  // first document from being compared with the initial lastStart_.
  void OnDocumentStart(const YAML::Mark& mark) override {
    if (documents_ > 0 && mark.pos == lastStart_) stalledLine_ = mark.line + 1;
    lastStart_ = mark.pos;
    ++documents_;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  int documents_ = 0;
  int lastStart_ = -1;
  std::optional<int> stalledLine_;
};

}  // namespace

// The order matters: "a: b" with a line break in it also breaks the plain rules, but single quotes
// cannot hold the escape, so double quotes are tried first. "no" becomes "no" in double quotes,
// "a: b" goes in single quotes and "it's" stays plain.
std::string Scalar(std::string_view text) {
  if (ResolvesToNonString(text) || NeedsEscapes(text)) return DoubleQuoted(text);
  if (!PlainAllowed(text)) return SingleQuoted(text);
  return std::string(text);
}

Result<YAML::Node> ParseDocument(std::string_view text) {
  try {
    // The whole stream is checked first, a syntax error in any document failing the read, then the first
    // document is built.
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    DocumentWatcher watcher;
    // The stall test has to run after each document, as it is what ends the loop on a stuck
    // stream; the error is returned when the second start is seen.
    while (parser.HandleNextDocument(watcher)) {
      if (const auto line = watcher.StalledLine()) {
        return Fail("yaml: line {}: did not find expected node content", *line);
      }
    }
    // Empty text and text holding only comments contain no document and end here.
    if (watcher.Documents() == 0) return Fail("EOF");
    // Parses the text again, this time building nodes; later documents have been checked for
    // syntax but their content is ignored.
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
}

Result<std::optional<std::string>> StringField(const YAML::Node& map, std::string_view key) {
  return ScalarField<std::string>(map, key, "string");
}

Result<std::optional<bool>> BoolField(const YAML::Node& map, std::string_view key) {
  return ScalarField<bool>(map, key, "bool");
}

bool HasKey(const YAML::Node& map, std::string_view key) { return Lookup(map, key).IsDefined(); }

Result<std::optional<std::int64_t>> IntField(const YAML::Node& map, std::string_view key) {
  return ScalarField<std::int64_t>(map, key, "int");
}

Status ExpectMapping(const YAML::Node& node, std::string_view type) {
  if (node.IsNull() || node.IsMap()) return Ok();
  return Fail(WrongKind(node, type));
}

// Unlike ExpectMapping, this also accepts an undefined node, so a missing key counts as an empty
// list.
Status ExpectSequence(const YAML::Node& node, std::string_view type) {
  if (!node.IsDefined() || node.IsNull() || node.IsSequence()) return Ok();
  return Fail(WrongKind(node, type));
}

Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  auto exists = fs::DirectoryOrFileExists(path);
  if (!exists) return Fail(exists.error());
  // A missing file gives nullopt, an empty one an empty string, which ParseDocument would then
  // refuse with "EOF".
  if (!*exists) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fs::PathError("open", path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(fs::PathError("read", path, errno));
  return text.str();
}

}  // namespace nolvo::config::yaml
