// What keeps the built-in web interface to its own user: the access token kept in the configuration directory,
// the listening address given on the command line, and the checks every request passes (the Host header against
// DNS rebinding, the Origin header against other sites' pages, the token in the Authorization header). The checks
// are pure functions of the request's headers, so any server thread may run them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_directory.h"
#include "logging/logger.h"
#include "util/error.h"

namespace nolvo::web {

inline constexpr std::string_view kWebTokenFileName = "web-token";

// The token in `web-token` of the configuration directory: 256 random bits as 64 hexadecimal digits, made at
// first use with mode 0600. A file that holds no such token is replaced. So is a file that other users may read or
// write: its token may be known already; `logger` says why the old address no longer opens the interface.
Result<std::string> LoadOrCreateWebToken(const config::AppDirectory& appDir, const logging::Logger& logger);

// A listening address "HOST:PORT" ("[v6]:PORT" for IPv6 literals); port 0 picks a free one.
struct WebAddress {
  std::string host;  // without brackets
  int port = 0;
  // The address as a URL's authority, with the given port: "127.0.0.1:8080", "[::1]:8080".
  std::string Authority(int boundPort) const;
};
Result<WebAddress> ParseWebAddress(std::string_view text);

// Equal contents in a time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The request's view that the checks need.
struct AccessRequest {
  std::string_view host;                   // Host header ("" when missing)
  std::optional<std::string_view> origin;  // Origin header, when sent
  std::string_view authorization;          // Authorization header
  std::string_view localAddress;           // the address the connection arrived at
};

enum class Access {
  Allowed,
  ForeignHost,    // 403: a name other than the listening address or a loopback name (DNS rebinding)
  ForeignOrigin,  // 403: a page of another origin
  NoToken,        // 401
};

class AccessPolicy {
 public:
  AccessPolicy(std::string token, WebAddress listen, int boundPort)
      : token_(std::move(token)), listen_(std::move(listen)), port_(boundPort) {}

  Access Check(const AccessRequest& request) const;
  bool HostAllowed(std::string_view host, std::string_view localAddress) const;

 private:
  std::string token_;
  WebAddress listen_;
  int port_;
};

}  // namespace nolvo::web
