#include "config/yaml_file.h"

#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "fs/directory.h"
#include "fs/os_error.h"

namespace nolvo::config::yaml {

namespace {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Texts that YAML 1.1 readers take for something other than a string when written plain.
bool ResolvesToNonString(std::string_view s) {
  static const std::regex kSpecial(
      R"(~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|)"
      R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)|<<)");
  static const std::regex kInt(R"([-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*))");
  static const std::regex kFloat(R"([-+]?(\.[0-9_]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?)");
  static const std::regex kBase60(R"([-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?)");
  static const std::regex kDate(R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?)");
  if (s.empty()) return true;
  const std::string text(s);
  if (std::regex_match(text, kSpecial)) return true;
  const char first = s.front();
  if (!IsDigit(first) && first != '-' && first != '+' && first != '.') return false;
  return std::regex_match(text, kInt) || std::regex_match(text, kFloat) || std::regex_match(text, kBase60) ||
         std::regex_match(text, kDate);
}

// Characters that plain or single-quoted text cannot carry.
bool NeedsEscapes(std::string_view s) {
  for (const unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t'; }

// Whether a block-context mapping value may be written plain (YAML's indicator rules).
bool PlainAllowed(std::string_view s) {
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (IsBlank(s.front()) || IsBlank(s.back())) return false;
  static constexpr std::string_view kLeading = "#,[]{}&*!|>'\"%@`";
  const auto followedByBlank = [&](std::size_t i) { return i + 1 == s.size() || IsBlank(s[i + 1]); };
  if (kLeading.find(s.front()) != std::string_view::npos) return false;
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && followedByBlank(0)) return false;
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
  if (!map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

template <typename T>
Result<std::optional<T>> ScalarField(const YAML::Node& map, std::string_view key, std::string_view into) {
  const YAML::Node value = Lookup(map, key);
  if (!value.IsDefined() || value.IsNull()) return std::nullopt;
  if (!value.IsScalar()) return Fail(WrongKind(value, into));
  T converted{};
  if (!YAML::convert<T>::decode(value, converted)) return Fail(WrongKind(value, into));
  return converted;
}

}  // namespace

std::string Scalar(std::string_view text) {
  if (ResolvesToNonString(text) || NeedsEscapes(text)) return DoubleQuoted(text);
  if (!PlainAllowed(text)) return SingleQuoted(text);
  return std::string(text);
}

Result<YAML::Node> ParseDocument(std::string_view text) {
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.empty()) return Fail("EOF");
    return documents.front();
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

Result<std::optional<std::int64_t>> IntField(const YAML::Node& map, std::string_view key) {
  return ScalarField<std::int64_t>(map, key, "int");
}

Status ExpectMapping(const YAML::Node& node, std::string_view type) {
  if (node.IsNull() || node.IsMap()) return Ok();
  return Fail(WrongKind(node, type));
}

Status ExpectSequence(const YAML::Node& node, std::string_view type) {
  if (!node.IsDefined() || node.IsNull() || node.IsSequence()) return Ok();
  return Fail(WrongKind(node, type));
}

Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  auto exists = fs::DirectoryOrFileExists(path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fs::PathError("open", path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(fs::PathError("read", path, errno));
  return text.str();
}

}  // namespace nolvo::config::yaml
