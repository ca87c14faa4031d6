#include "domain/entity_id.h"

#include <random>
#include <cctype>
#include <iterator>
#include <stdexcept>

namespace nolvo::domain {

namespace {

constexpr int StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseHex32(std::string_view hex, std::array<std::uint8_t, 16>& out) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

std::string EntityId::String() const {
  std::string out;
  AppendString(out);
  return out;
}

void EntityId::AppendString(std::string& out) const {
  // The URL-safe alphabet directly: lists of events write several identifiers per event.
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char buf[22];
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 <= 16; i += 3) {
    const std::uint32_t v = Uuid[i] << 16 | Uuid[i + 1] << 8 | Uuid[i + 2];
    buf[n++] = kUrl[v >> 18 & 63];
    buf[n++] = kUrl[v >> 12 & 63];
    buf[n++] = kUrl[v >> 6 & 63];
    buf[n++] = kUrl[v & 63];
  }
  // One byte remains: two characters, the second with four zero bits.
  const std::uint32_t v = Uuid[15] << 16;
  buf[n++] = kUrl[v >> 18 & 63];
  buf[n++] = kUrl[v >> 12 & 63];
  out.append(buf, n);
}

std::string EntityId::LongString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[Uuid[i] >> 4];
    out += kHex[Uuid[i] & 15];
  }
  return out;
}

bool EntityId::IsZero() const {
  for (auto b : Uuid) {
    if (b != 0) return false;
  }
  return true;
}

Status EntityId::initFromString(std::string_view text) {
  // Lenient standard-alphabet decoding: line breaks are skipped and the unused low bits of the last character
  // are ignored. After the two "=" that complete a short form, exactly 22 data characters must remain. Both
  // alphabets read through one table: every stored event carries several identifiers to read.
  static constexpr auto kValues = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    for (int c = 0; c < 256; ++c) {
      const int value = StdValue(static_cast<char>(c));
      if (value >= 0) v[c] = static_cast<std::int8_t>(value);
    }
    v['_'] = 63;
    v['-'] = 62;
    v['\r'] = -2;
    v['\n'] = -2;
    return v;
  }();
  std::array<int, 22> values{};
  std::size_t count = 0;
  for (char c : text) {
    const int v = kValues[static_cast<unsigned char>(c)];
    if (v == -2) continue;
    if (v < 0 || count == values.size()) return Fail(ErrInvalidEntityId);
    values[count++] = v;
  }
  if (count != values.size()) return Fail(ErrInvalidEntityId);
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i + 4 <= 20; i += 4) {
    const std::uint32_t v = values[i] << 18 | values[i + 1] << 12 | values[i + 2] << 6 | values[i + 3];
    bytes[out++] = static_cast<std::uint8_t>(v >> 16);
    bytes[out++] = static_cast<std::uint8_t>(v >> 8);
    bytes[out++] = static_cast<std::uint8_t>(v);
  }
  bytes[15] = static_cast<std::uint8_t>(values[20] << 2 | values[21] >> 4);
  Uuid = bytes;
  return Ok();
}

EntityId EntityId::NewRandom() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  EntityId id;
  const std::uint64_t a = rng(), b = rng();
  for (int i = 0; i < 8; ++i) {
    id.Uuid[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
    id.Uuid[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  }
  id.Uuid[6] = (id.Uuid[6] & 0x0F) | 0x40;
  id.Uuid[8] = (id.Uuid[8] & 0x3F) | 0x80;
  return id;
}

Result<EntityId> ParseUuid(std::string_view s) {
  std::string_view body = s;
  switch (s.size()) {
    case 32:
    case 36:
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return Fail("invalid UUID format");
      body = s.substr(1, 36);
      break;
    case 41:
    case 45:
      if (!s.starts_with("urn:uuid:")) return Fail("invalid urn prefix: {}", s.substr(0, 9));
      body = s.substr(9);
      break;
    default:
      return Fail("invalid UUID length: {}", s.size());
  }
  std::string hex;
  if (body.size() == 36) {
    if (body[8] != '-' || body[13] != '-' || body[18] != '-' || body[23] != '-') return Fail("invalid UUID format");
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += body[i];
    }
  } else {
    hex = std::string(body);
  }
  EntityId id;
  if (!ParseHex32(hex, id.Uuid)) return Fail("invalid UUID format");
  return id;
}

namespace {

// Whether `text` holds, anywhere, the 32 hexadecimal digits of a UUID in groups of 8, 4, 4, 4 and 12, each group
// but the first optionally after a hyphen. Written by hand: a regular expression builds shared state on first use.
bool ContainsUuid(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t start = 0; start + 32 <= text.size(); ++start) {
    std::size_t i = start;
    bool matched = true;
    for (std::size_t g = 0; g < std::size(kGroups) && matched; ++g) {
      if (g > 0 && i < text.size() && text[i] == '-') ++i;
      for (std::size_t n = 0; n < kGroups[g]; ++n, ++i) {
        if (i >= text.size() || !hex(text[i])) {
          matched = false;
          break;
        }
      }
    }
    if (matched) return true;
  }
  return false;
}

}  // namespace

Result<EntityId> NewEntityIdFrom(std::string_view text) {
  // A short form has 22 characters and cannot hold the 32 hexadecimal digits of a UUID.
  if (text.size() >= 32 && ContainsUuid(text)) return ParseUuid(text);
  EntityId id;
  if (auto s = id.initFromString(text); !s) return std::unexpected(s.error());
  return id;
}

namespace {

template <typename Json>
void FromJsonImpl(const Json& j, EntityId& id) {
  std::string text;
  if (!j.is_null()) text = j.template get<std::string>();  // non-strings throw the reader's type error
  if (!id.initFromString(text)) throw std::runtime_error(ErrInvalidEntityId.Text());
}

}  // namespace

void to_json(nlohmann::json& j, const EntityId& id) { j = id.String(); }
void to_json(nlohmann::ordered_json& j, const EntityId& id) { j = id.String(); }
void from_json(const nlohmann::json& j, EntityId& id) { FromJsonImpl(j, id); }
void from_json(const nlohmann::ordered_json& j, EntityId& id) { FromJsonImpl(j, id); }

}  // namespace nolvo::domain
