#include "domain/json_text.h"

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

void Pair(std::string& out, std::string_view key, std::string_view firstKey, const EntityId& project,
          std::string_view secondKey, const EntityId& second) {
  out += key;
  Id(out, firstKey, project);
  Id(out, secondKey, second);
  out += '}';
}

void Files(std::string& out, const std::optional<std::vector<std::string>>& files) {
  if (!files) {
    out += ",\"files\":null";
    return;
  }
  out += ",\"files\":[";
  for (std::size_t i = 0; i < files->size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonText(out, (*files)[i]);
  }
  out += ']';
}

void Write(std::string& out, const TriggerSuccessEventInfo& v) {
  Pair(out, "{\"triggerId\":{", "\"projectId\":", v.TriggerId.ProjectId, ",\"triggerId\":", v.TriggerId.TriggerId);
  Text(out, ",\"projectName\":", v.ProjectName);
  Text(out, ",\"triggerName\":", v.TriggerName);
  Text(out, ",\"folder\":", v.Folder);
  Text(out, ",\"file\":", v.File);
  Id(out, ",\"taskId\":", v.TaskId);
  out += '}';
}

void Write(std::string& out, const TriggerErrorEventInfo& v) {
  Pair(out, "{\"triggerId\":{", "\"projectId\":", v.TriggerId.ProjectId, ",\"triggerId\":", v.TriggerId.TriggerId);
  Text(out, ",\"projectName\":", v.ProjectName);
  Text(out, ",\"triggerName\":", v.TriggerName);
  Text(out, ",\"folder\":", v.Folder);
  Text(out, ",\"file\":", v.File);
  Text(out, ",\"error\":", v.Error);
  out += '}';
}

void Write(std::string& out, const ExporterSuccessEventInfo& v) {
  Pair(out, "{\"exporterId\":{", "\"projectId\":", v.ExporterId.ProjectId, ",\"exporterId\":", v.ExporterId.ExporterId);
  Text(out, ",\"projectName\":", v.ProjectName);
  Text(out, ",\"exporterName\":", v.ExporterName);
  Id(out, ",\"taskId\":", v.TaskId);
  Text(out, ",\"folder\":", v.Folder);
  Files(out, v.Files);
  out += '}';
}

void Write(std::string& out, const ExporterErrorEventInfo& v) {
  Pair(out, "{\"exporterId\":{", "\"projectId\":", v.ExporterId.ProjectId, ",\"exporterId\":", v.ExporterId.ExporterId);
  Text(out, ",\"projectName\":", v.ProjectName);
  Text(out, ",\"exporterName\":", v.ExporterName);
  Id(out, ",\"taskId\":", v.TaskId);
  Text(out, ",\"folder\":", v.Folder);
  Files(out, v.Files);
  Text(out, ",\"error\":", v.Error);
  out += '}';
}

bool IsEmpty(const TriggerSuccessEventInfo& v) {
  return v.TriggerId.ProjectId.IsZero() && v.TriggerId.TriggerId.IsZero() && v.ProjectName.empty() &&
         v.TriggerName.empty() && v.Folder.empty() && v.File.empty() && v.TaskId.IsZero();
}
bool IsEmpty(const TriggerErrorEventInfo& v) {
  return v.TriggerId.ProjectId.IsZero() && v.TriggerId.TriggerId.IsZero() && v.ProjectName.empty() &&
         v.TriggerName.empty() && v.Folder.empty() && v.File.empty() && v.Error.empty();
}
bool IsEmpty(const ExporterSuccessEventInfo& v) {
  return v.ExporterId.ProjectId.IsZero() && v.ExporterId.ExporterId.IsZero() && v.ProjectName.empty() &&
         v.ExporterName.empty() && v.TaskId.IsZero() && v.Folder.empty() && !v.Files;
}
bool IsEmpty(const ExporterErrorEventInfo& v) {
  return v.ExporterId.ProjectId.IsZero() && v.ExporterId.ExporterId.IsZero() && v.ProjectName.empty() &&
         v.ExporterName.empty() && v.TaskId.IsZero() && v.Folder.empty() && !v.Files && v.Error.empty();
}

// A detail record: every event carries the three that do not match its kind, all empty, so their text is
// written once and copied.
template <typename Info>
void Block(std::string& out, std::string_view key, const Info& v) {
  static const std::string kEmpty = [] {
    std::string text;
    Write(text, Info{});
    return text;
  }();
  out += key;
  if (IsEmpty(v)) {
    out += kEmpty;
  } else {
    Write(out, v);
  }
}

}  // namespace

void AppendJsonText(std::string& out, const Event& v) {
  Id(out, "{\"id\":", v.ID);
  out += ",\"time\":\"";
  AppendRFC3339(out, v.Time);
  out += '"';
  Text(out, ",\"eventType\":", v.EventType);
  Block(out, ",\"triggerSuccessInfo\":", v.TriggerSuccessInfo);
  Block(out, ",\"triggerErrorInfo\":", v.TriggerErrorInfo);
  Block(out, ",\"exporterSuccessInfo\":", v.ExporterSuccessInfo);
  Block(out, ",\"exporterErrorInfo\":", v.ExporterErrorInfo);
  out += '}';
}

std::size_t JsonTextSizeHint(const Event& v) {
  // The members, identifiers and punctuation of an event whose texts are all empty, and the longest time.
  static const std::size_t kSkeleton = [] {
    std::string text;
    AppendJsonText(text, Event{});
    return text.size() - FormatRFC3339(nolvo::Time{}).size() + 35;
  }();
  const auto files = [](const std::optional<std::vector<std::string>>& list) {
    std::size_t n = 0;
    if (list) {
      n = 2;  // "[]" instead of null
      for (const auto& name : *list) n += name.size() + 3;
    }
    return n;
  };
  const auto& ts = v.TriggerSuccessInfo;
  const auto& te = v.TriggerErrorInfo;
  const auto& es = v.ExporterSuccessInfo;
  const auto& ee = v.ExporterErrorInfo;
  return kSkeleton + v.EventType.size() + ts.ProjectName.size() + ts.TriggerName.size() + ts.Folder.size() +
         ts.File.size() + te.ProjectName.size() + te.TriggerName.size() + te.Folder.size() + te.File.size() +
         te.Error.size() + es.ProjectName.size() + es.ExporterName.size() + es.Folder.size() + files(es.Files) +
         ee.ProjectName.size() + ee.ExporterName.size() + ee.Folder.size() + files(ee.Files) + ee.Error.size();
}

}  // namespace nolvo::domain
