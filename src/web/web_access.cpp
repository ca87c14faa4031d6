/*
 * Decides who may use the web interface. LoadOrCreateWebToken supplies the secret, reusing the
 * stored one or writing a new one, and ParseWebAddress reads the listening address.
 * AccessPolicy::Check then tests a request's host, origin and token in that order, and the first
 * failure is the verdict. SplitHostPort serves both the command-line address and the Host header,
 * so the two are read by the same rules.
 */
#include "web/web_access.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "fs/atomic_write.h"
#include "fs/os_error.h"

namespace nolvo::web {

namespace {

constexpr std::size_t kTokenBytes = 32;

// Accepts 32 or more lower-case hexadecimal digits, so a token shorter than the 64 digits made
// here still counts.
bool IsTokenText(std::string_view text) {
  return text.size() >= 2 * 16 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> NewToken() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("could not make the web access token: {}", fs::ErrnoText(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string text;
  for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "name:port", "[v6]:port", "name" -> name (brackets removed, lower case) and port (-1 when not given).
std::optional<std::pair<std::string, int>> SplitHostPort(std::string_view text) {
  // For "[::1]:8080" the bracket closes at index 4, which gives the name "::1" and the port text
  // "8080".
  std::string_view name = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    if (text.find(':') != colon) return std::nullopt;  // an IPv6 literal needs brackets
    name = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  int number = -1;
  // A trailing colon with nothing after it also gets here, and the empty number then fails to
  // parse: "name:" is refused, while "name" passes with port -1.
  if (!port.empty() || text.ends_with(':')) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return std::pair{Lower(name), number};
}

}  // namespace

Result<std::string> LoadOrCreateWebToken(const config::AppDirectory& appDir, const logging::Logger& logger) {
  const std::string path = appDir.ConfigFilePath(kWebTokenFileName);
  // With O_NOFOLLOW a symbolic link in the token's place makes the open fail, and that is reported
  // as an error; a missing file alone leads on to a new token.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::string text(256, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    struct stat st {};
    const bool statted = ::fstat(fd, &st) == 0;
    ::close(fd);
    const bool regular = statted && S_ISREG(st.st_mode);
    // Any group or other permission bit counts: mode 0644 leaves 044 and the token is replaced,
    // mode 0600 leaves 0 and it is kept.
    if (regular && (st.st_mode & 077) != 0) {
      logger.Warn("The web access token was replaced by a new one: other users could read or change its file",
                  {logging::F("file", path)});
    } else if (n > 0 && regular) {
      text.resize(static_cast<std::size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
      // Text that is no token falls through to the code below, which writes a new one over it.
      if (IsTokenText(text)) return text;
    }
  } else if (errno != ENOENT) {
    return Wrapf(fs::PathError("open", path, errno), "could not read the web access token");
  }
  auto token = NewToken();
  if (!token) return token;
  if (auto written = fs::WriteFileAtomically(path, *token + "\n", 0600); !written) {
    return Wrapf(written.error(), "could not save the web access token");
  }
  return token;
}

// A colon in the host can only mean an IPv6 literal, which needs brackets to keep its colons apart
// from the port's.
std::string WebAddress::Authority(int boundPort) const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, boundPort);
  return fmt::format("{}:{}", host, boundPort);
}

Result<WebAddress> ParseWebAddress(std::string_view text) {
  auto split = SplitHostPort(text);
  // The port is optional to SplitHostPort but required here; -1 marks it as missing, while 0 is a
  // valid choice.
  if (!split || split->second < 0) {
    return Fail("invalid web address '{}': expected HOST:PORT, for example 127.0.0.1:8080 (port 0 picks a free one)",
                text);
  }
  return WebAddress{split->first, split->second};
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile, so that the compiler cannot end the loop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

bool AccessPolicy::HostAllowed(std::string_view host, std::string_view localAddress) const {
  auto split = SplitHostPort(host);
  if (!split) return false;
  const auto& [name, port] = *split;
  // Browsers leave the default HTTP port out of Host, so a missing port counts as 80.
  if ((port < 0 ? 80 : port) != port_) return false;
  // Loopback names, the address the user named, and the address the connection came in on (a literal address
  // in Host is no rebinding: the attacker's page would carry its own name).
  if (name == "localhost" || name == "127.0.0.1" || name == "::1") return true;
  if (name == Lower(listen_.host)) return true;
  std::string local = Lower(localAddress);
  if (local.starts_with("::ffff:")) local.erase(0, 7);
  return !local.empty() && name == local;
}

Access AccessPolicy::Check(const AccessRequest& request) const {
  if (!HostAllowed(request.host, request.localAddress)) return Access::ForeignHost;
  if (request.origin && Lower(*request.origin) != "http://" + Lower(request.host)) return Access::ForeignOrigin;
  constexpr std::string_view kBearer = "Bearer ";
  if (request.authorization.starts_with(kBearer) &&
      ConstantTimeEquals(request.authorization.substr(kBearer.size()), token_)) {
    return Access::Allowed;
  }
  return Access::NoToken;
}

}  // namespace nolvo::web
