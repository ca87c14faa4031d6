/*
 * Converts 16-byte identifiers to and from text and makes random ones. Parsing picks the reader by
 * length, and both UUID spellings end in the same hex reader. Malformed text gives an empty
 * optional, never a partly filled identifier.
 */
#include "sim_id.h"

#include <mutex>
#include <random>

namespace nolvo::cloudsim {
namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Takes the standard alphabet's '+' and '/' as well as the URL-safe '-' and '_', though Short()
// writes only the latter.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gathers 6 bits per character and emits a byte whenever 8 are there, so 4 characters give 3
// bytes. The 22 characters carry 132 bits for 128 needed; the last 4 are ignored. Bits shifted out
// at the top of the buffer were already emitted.
std::optional<SimId> ParseShort(std::string_view text) {
  if (text.size() != 22) return std::nullopt;
  SimId id;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t out = 0;
  for (char c : text) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out < id.bytes.size()) id.bytes[out++] = static_cast<std::uint8_t>((buffer >> bits) & 0xff);
    }
  }
  return out == id.bytes.size() ? std::optional<SimId>(id) : std::nullopt;
}

std::optional<SimId> ParseHexDigits(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  SimId id;
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(digits[2 * i]);
    const int lo = HexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

std::optional<SimId> ParseUuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  // 38 characters are the 36 of the hyphenated form plus two braces.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 32) return ParseHexDigits(text);
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
    } else {
      digits.push_back(text[i]);
    }
  }
  return ParseHexDigits(digits);
}

}  // namespace

std::string SimId::Short() const {
  std::string out;
  out.reserve(22);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kUrlAlphabet[(buffer >> bits) & 0x3f]);
    }
  }
  // 128 bits fill 21 characters and leave 2 bits, which move to the top of the 22nd with four zero
  // bits below.
  if (bits > 0) out.push_back(kUrlAlphabet[(buffer << (6 - bits)) & 0x3f]);
  return out;
}

std::string SimId::Long() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

// The engine is shared by all threads and changes with each draw, hence the mutex. Two 64-bit
// words fill the 16 bytes.
SimId RandomSimId() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  SimId id;
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
      const std::uint64_t word = engine();
      for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  // Sets the version and variant bits of a version-4 UUID: 0xab in byte 6 becomes 0x4b, and 0x12
  // in byte 8 becomes 0x92. The other 122 bits stay random.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::optional<SimId> ParseSimId(std::string_view text) {
  // No accepted UUID spelling has 22 characters, so the length alone decides.
  if (text.size() == 22) return ParseShort(text);
  return ParseUuid(text);
}

}  // namespace nolvo::cloudsim
