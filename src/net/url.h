// URL helpers shared by the cloud client: escaping for query components (form bodies, the tags header) and
// splitting a URL into the parts the platform client and the trace need.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace nolvo::net {

// Escapes `text` for a query component: letters, digits, "-", "_", "." and "~" stay, a blank becomes "+",
// every other byte becomes "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view text);

struct UrlParts {
  std::string Scheme;
  std::string Host;         // without port
  std::string HostAndPort;  // as written in the URL, for a Host header
  std::string PathAndQuery;  // "/" when the URL has no path
};

// Parses an absolute http or https URL.
Result<UrlParts> ParseUrl(std::string_view url);

}  // namespace nolvo::net
