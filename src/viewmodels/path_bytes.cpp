/*
 * Carries a path that is not well-formed UTF-8 as base64 text and turns such text back into bytes.
 * Both directions rest on one alphabet, from which the decoding table is computed, so they cannot
 * drift apart.
 */
#include "viewmodels/path_bytes.h"

#include <array>
#include <cstdint>

#include "domain/json_text.h"

namespace nolvo::viewmodels {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet. Unlisted characters, "=" included, get -1, because 0 is the value of "A".
constexpr std::array<std::int8_t, 256> DecodeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

}  // namespace

std::string PathBytesFor(std::string_view path) {
  if (domain::IsWellFormedUtf8(path)) return {};
  std::string out;
  out.reserve((path.size() + 2) / 3 * 4);
  // Read as unsigned, since a negative char would spread its sign bits over the whole group.
  const auto* data = reinterpret_cast<const unsigned char*>(path.data());
  std::size_t i = 0;
  for (; i + 3 <= path.size(); i += 3) {
    // Three bytes become four 6-bit indexes: FF 41 42 gives 63, 52, 5, 2, hence "/0FC".
    const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = path.size() - i;
  // One byte left gives two characters and "==" (FF becomes "/w=="); two give three and "=".
  if (rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> PathFromBytes(std::string_view base64) {
  static constexpr auto kTable = DecodeTable();
  const auto bad = [&] { return Fail("\"{}\" is not the base64 form of a path", base64); };
  // Empty text is refused too: the encoder returns it for a path that needs no encoding. Past this
  // check there are at least four characters, so looking at the last two is in range.
  if (base64.empty() || base64.size() % 4 != 0) return bad();
  std::size_t padding = 0;
  if (base64.back() == '=') padding = base64[base64.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(base64.size() / 4 * 3);
  for (std::size_t i = 0; i < base64.size(); i += 4) {
    const bool last = i + 4 == base64.size();
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = base64[i + k];
      // Padding counts as zero bits, and only at the end of the last group; "=" elsewhere fails
      // the table look-up.
      if (last && k >= 4 - padding) {
        v <<= 6;
        continue;
      }
      const std::int8_t d = kTable[static_cast<unsigned char>(c)];
      if (d < 0) return bad();
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // With one byte, "/w==" gives FF0000 and passes, while "/x==" gives FF1000 and is refused.
    const std::size_t bytes = last ? 3 - padding : 3;
    // The bits below the last byte must be zero: only one text stands for each path.
    if (bytes < 3 && (v & ((1u << (8 * (3 - bytes))) - 1)) != 0) return bad();
    out += static_cast<char>(v >> 16 & 0xFF);
    if (bytes > 1) out += static_cast<char>(v >> 8 & 0xFF);
    if (bytes > 2) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace nolvo::viewmodels
