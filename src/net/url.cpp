/*
 * Escapes query text by hand and leaves URL parsing to libcurl's URL API, whose handle and strings
 * are released by the two deleters.
 */
#include "net/url.h"

#include <memory>

#include <curl/curl.h>

namespace nolvo::net {

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three output characters for one input byte, so the loop never reallocates.
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_' ||
        u == '.' || u == '~') {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high four bits give the first digit, the low four the second: "/" is 0x2F and becomes
      // "%2F". The unsigned value keeps the index within 0 to 15 for bytes above 0x7F.
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    }
  }
  return out;
}

namespace {
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  // A part the URL lacks and a failed read both give "", which ParseUrl treats as absent.
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}
}  // namespace

Result<UrlParts> ParseUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail("parse \"{}\": out of memory", url);
  // libcurl needs a terminated string, which a string_view does not promise.
  const std::string text(url);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Fail("parse \"{}\": {}", url, curl_url_strerror(rc));
  }
  UrlParts parts;
  parts.Scheme = Part(u.get(), CURLUPART_SCHEME);
  // libcurl also accepts schemes such as ftp, so this narrows them to the two allowed.
  if (parts.Scheme != "http" && parts.Scheme != "https") {
    return Fail("parse \"{}\": unsupported protocol scheme \"{}\"", url, parts.Scheme);
  }
  parts.Host = Part(u.get(), CURLUPART_HOST);
  const std::string port = Part(u.get(), CURLUPART_PORT);
  parts.HostAndPort = port.empty() ? parts.Host : parts.Host + ":" + port;
  parts.PathAndQuery = Part(u.get(), CURLUPART_PATH);
  // Not `= "/"`: GCC 12 at -O2 and above reports a false overlap (-Wrestrict) for assigning a literal here.
  if (parts.PathAndQuery.empty()) parts.PathAndQuery.push_back('/');
  if (const std::string query = Part(u.get(), CURLUPART_QUERY); !query.empty()) {
    parts.PathAndQuery += "?" + query;
  }
  return parts;
}

}  // namespace nolvo::net
