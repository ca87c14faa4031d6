#include "domain/json_text.h"

#include <array>

#include "domain/event_shape.h"

namespace nolvo::domain {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Whether the byte needs more than copying: a control character, a quote, a backslash or the start of a
// multi-byte sequence.
constexpr bool NeedsCare(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The range the second byte of a sequence must lie in for lead byte `b0` (well-formed UTF-8: no overlong forms,
// no surrogates, nothing above U+10FFFF); the bytes after it lie in 0x80..0xBF.
void SecondByteRange(unsigned char b0, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (b0 == 0xE0)
    lo = 0xA0;
  else if (b0 == 0xED)
    hi = 0x9F;
  else if (b0 == 0xF0)
    lo = 0x90;
  else if (b0 == 0xF4)
    hi = 0x8F;
}

// The length of the multi-byte sequence that lead byte `c` starts, 0 for a byte that cannot start one.
std::size_t SequenceLength(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// How many bytes from `i` on, at most `len`, continue the sequence started at `i` (the lead byte counts).
std::size_t WellFormedPart(const unsigned char* data, std::size_t size, std::size_t i, std::size_t len) {
  unsigned char lo, hi;
  SecondByteRange(data[i], lo, hi);
  std::size_t k = 1;
  for (; k < len && i + k < size; ++k) {
    const unsigned char b = data[i + k];
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  return k;
}

}  // namespace

bool IsWellFormedUtf8(std::string_view s) {
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  for (std::size_t i = 0; i < size;) {
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = SequenceLength(data[i]);
    if (len == 0 || WellFormedPart(data, size, i, len) != len) return false;
    i += len;
  }
  return true;
}

void AppendJsonText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  std::size_t i = 0;
  while (i < size) {
    // Most names need no escape at all: copy the plain run in one piece.
    std::size_t run = i;
    while (run < size && !NeedsCare(data[run])) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == size) break;
    }
    const unsigned char c = data[i];
    if (c < 0x80) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    // A multi-byte sequence. Ill-formed bytes become U+FFFD the way the tree's writer does it: one replacement
    // for a lead byte that cannot start a sequence, one for a started sequence that breaks off (the byte that
    // broke it is read again on its own) and one for a sequence cut off by the end of the text.
    const std::size_t len = SequenceLength(c);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    const std::size_t k = WellFormedPart(data, size, i, len);
    if (k == len) {
      out.append(s.data() + i, len);
    } else {
      out += kReplacement;
    }
    i += k;
  }
  out += '"';
}

namespace {

// In the writers below every `key` is the member's name with its quotes and colon, and with the comma before it
// where it is not the first member: one of this file's own literals, appended as it is.

void Text(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  AppendJsonText(out, value);
}

void Id(std::string& out, std::string_view key, const EntityId& id) {
  out += key;
  out += '"';
  id.AppendString(out);
  out += '"';
}

// A detail record's member values, as their JSON forms write them.
void Value(std::string& out, std::string_view s) { AppendJsonText(out, s); }

void Value(std::string& out, const EntityId& id) {
  out += '"';
  id.AppendString(out);
  out += '"';
}

void Value(std::string& out, const TriggerId& id) {
  Id(out, "{\"projectId\":", id.ProjectId);
  Id(out, ",\"triggerId\":", id.TriggerId);
  out += '}';
}

void Value(std::string& out, const ExporterId& id) {
  Id(out, "{\"projectId\":", id.ProjectId);
  Id(out, ",\"exporterId\":", id.ExporterId);
  out += '}';
}

void Value(std::string& out, const std::optional<std::vector<std::string>>& files) {
  if (!files) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonText(out, (*files)[i]);
  }
  out += ']';
}

// The keys of a detail record's members, each with its quotes and colon and, after the first, the comma before
// it: made once, appended as they are.
template <typename Info>
const std::array<std::string, kEventFieldCount<Info>>& Keys() {
  static const auto keys = [] {
    std::array<std::string, kEventFieldCount<Info>> made;
    std::size_t i = 0;
    ForEachEventField<Info>([&](const auto& field) {
      made[i] = i == 0 ? "{\"" : ",\"";
      made[i] += field.json;
      made[i] += "\":";
      ++i;
    });
    return made;
  }();
  return keys;
}

template <typename Info>
void Write(std::string& out, const Info& v) {
  const auto& keys = Keys<Info>();
  std::size_t i = 0;
  ForEachEventField<Info>([&](const auto& field) {
    out += keys[i++];
    Value(out, v.*field.member);
  });
  out += '}';
}

// The keys of the four detail records in the event, each with the comma before it.
template <typename Info>
const std::string& BlockKey() {
  static const std::string key = ",\"" + std::string(kEventShape<Info>.json) + "\":";
  return key;
}

// A detail record: every event carries the three that its details are not of, all empty, so their text is
// written once and copied.
template <typename Info>
void Block(std::string& out, const Event& event) {
  static const std::string kEmpty = [] {
    std::string text;
    Write(text, Info{});
    return text;
  }();
  out += BlockKey<Info>();
  if (const Info* held = std::get_if<Info>(&event.Details)) {
    Write(out, *held);
  } else {
    out += kEmpty;
  }
}

// The size of a member's text when it needs no escapes, beyond the skeleton of an empty one.
std::size_t TextSize(std::string_view s) { return s.size(); }
std::size_t TextSize(const EntityId&) { return 0; }
std::size_t TextSize(const TriggerId&) { return 0; }
std::size_t TextSize(const ExporterId&) { return 0; }
std::size_t TextSize(const std::optional<std::vector<std::string>>& list) {
  std::size_t n = 0;
  if (list) {
    n = 2;  // "[]" instead of null
    for (const auto& name : *list) n += name.size() + 3;
  }
  return n;
}

}  // namespace

void AppendJsonText(std::string& out, const Event& v) {
  Id(out, "{\"id\":", v.ID);
  out += ",\"time\":\"";
  AppendRFC3339(out, v.Time);
  out += '"';
  Text(out, ",\"eventType\":", v.EventType);
  ForEachEventKind([&]<typename Info>(std::type_identity<Info>) { Block<Info>(out, v); });
  out += '}';
}

std::size_t JsonTextSizeHint(const Event& v) {
  // The members, identifiers and punctuation of an event whose texts are all empty, and the longest time.
  static const std::size_t kSkeleton = [] {
    std::string text;
    AppendJsonText(text, Event{});
    return text.size() - FormatRFC3339(nolvo::Time{}).size() + 35;
  }();
  std::size_t size = kSkeleton + v.EventType.size();
  std::visit(
      [&]<typename Info>(const Info& info) {
        if constexpr (!std::is_same_v<Info, std::monostate>) {
          ForEachEventField<Info>([&](const auto& field) { size += TextSize(info.*field.member); });
        }
      },
      v.Details);
  return size;
}

}  // namespace nolvo::domain
