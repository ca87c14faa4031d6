/*
 * Classifies addresses by splitting them into scheme, authority and path and comparing those
 * pieces. IsAppUri is the base rule: JudgeNavigation asks it first, and AssetPathOf refuses
 * whatever it rejects. The pieces are views into the caller's text, so they are valid only as long
 * as that text.
 */
#include "gui/web_safety.h"

#include <algorithm>
#include <cctype>

namespace nolvo::gui {

namespace {

struct UriParts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  bool hasAuthority = false;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<UriParts> Split(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UriParts parts;
  parts.scheme = uri.substr(0, colon);
  const bool schemeOk = std::isalpha(static_cast<unsigned char>(parts.scheme.front())) &&
                        std::all_of(parts.scheme.begin(), parts.scheme.end(), [](char c) {
                          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                        });
  if (!schemeOk) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // When no delimiter is found, npos is the largest value, so min falls back to the whole
    // remainder.
    const auto end = std::min(rest.find_first_of("/?#"), rest.size());
    parts.authority = rest.substr(0, end);
    parts.hasAuthority = true;
    rest.remove_prefix(end);
  }
  parts.path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  return parts;
}

}  // namespace

bool IsAppUri(std::string_view uri) {
  const auto parts = Split(uri);
  // The authority is compared whole, so user information ("app@elsewhere") or a port never passes.
  return parts && EqualsNoCase(parts->scheme, kAppScheme) && parts->hasAuthority && parts->authority == kAppHost;
}

NavigationVerdict JudgeNavigation(std::string_view uri) {
  if (IsAppUri(uri)) return NavigationVerdict::Allow;
  const auto parts = Split(uri);
  if (parts && parts->hasAuthority && !parts->authority.empty() &&
      (EqualsNoCase(parts->scheme, "http") || EqualsNoCase(parts->scheme, "https"))) {
    return NavigationVerdict::OpenInBrowser;
  }
  return NavigationVerdict::Refuse;
}

std::optional<std::string> AssetPathOf(std::string_view uri) {
  if (!IsAppUri(uri)) return std::nullopt;
  // Dereferencing is allowed because IsAppUri has just succeeded on the same split.
  const std::string_view path = Split(uri)->path;
  if (path.empty() || path == "/") return std::string("/index.html");
  return std::string(path);
}

std::string_view ContentSecurityPolicy() {
  // Small images and fonts may be inlined by the interface's build as data addresses.
  return "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self' data:; img-src 'self' data:; "
         "connect-src 'self'; frame-src 'none'; child-src 'none'; worker-src 'none'; object-src 'none'; "
         "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace nolvo::gui
