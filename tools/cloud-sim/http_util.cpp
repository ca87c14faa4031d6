/*
 * Writes JSON answers and decodes the text forms that requests arrive in; the decoders never fail,
 * but keep or skip what they cannot read.
 */
#include "http_util.h"

namespace nolvo::cloudsim {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SendJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // Names come as the agent sent them, and a Linux name need not be UTF-8: such bytes are answered as U+FFFD
  // instead of failing the whole answer (the task listing, say).
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void SendMessage(httplib::Response& res, int status, std::string_view message) {
  SendJson(res, status, {{"message", message}});
}

// Works in a single pass, so decoded text is not decoded again: "%2B" gives "+", not a blank. A
// "%" without two hex digits behind it stays as it is, as in "100%".
std::string QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays part of its name or value. Only the first
// "=" divides: "a=b=c" gives "a" and "b=c". Empty items are skipped, and a name without "=" gets
// an empty value.
std::vector<std::pair<std::string, std::string>> ParseFormEncoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) {
      out.emplace_back(QueryUnescape(item), "");
    } else {
      out.emplace_back(QueryUnescape(item.substr(0, equals)), QueryUnescape(item.substr(equals + 1)));
    }
  }
  return out;
}

// Takes the standard and the URL alphabet, with or without padding; other characters, "=" and line
// breaks among them, are skipped. "TWE=" gives "Ma": three letters carry 18 bits, and the 2 left
// over are dropped.
std::string Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    // Bits already written are not cleared; they move up and out of the unsigned buffer, and the
    // 0xff mask below hides them. At most 12 bits are pending at a time.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace nolvo::cloudsim
