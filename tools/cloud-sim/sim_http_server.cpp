#include "sim_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace nolvo::cloudsim {
namespace {

// The connection served on this thread, and its server.
thread_local socket_t currentSocket = INVALID_SOCKET;
thread_local const SimHttpServer* currentServer = nullptr;

// How often a pause looks at its connection and at the server; also how long a stop may wait for a paused
// request.
constexpr int kPauseSliceMs = 50;

int WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n;
}

void AddressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// A buffered socket stream that remembers the bytes handed out since the last Rewind(), so that the header
// block of the current request can be read back once the library has parsed it.
class CapturingSocketStream final : public httplib::Stream {
 public:
  CapturingSocketStream(socket_t sock, int readTimeoutMs, int writeTimeoutMs)
      : sock_(sock), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

  bool HasBuffered() const { return begin_ < end_; }
  void Rewind() { captured_.clear(); }
  const std::string& Captured() const { return captured_; }

  bool is_readable() const override { return HasBuffered() || WaitFor(sock_, POLLIN, readTimeoutMs_) > 0; }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, writeTimeoutMs_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (!HasBuffered()) {
      if (WaitFor(sock_, POLLIN, readTimeoutMs_) <= 0) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(size, end_ - begin_);
    std::copy_n(buffer_.data() + begin_, count, ptr);
    begin_ += count;
    if (captured_.size() < kMaxCapture) captured_.append(ptr, std::min(count, kMaxCapture - captured_.size()));
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (WaitFor(sock_, POLLOUT, writeTimeoutMs_) <= 0) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) AddressOf(address, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) AddressOf(address, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  static constexpr std::size_t kMaxCapture = 64 * 1024;

  const socket_t sock_;
  const int readTimeoutMs_;
  const int writeTimeoutMs_;
  std::array<char, 16 * 1024> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string captured_;
};

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The raw value of the first header line with the given name in a request's header block.
std::optional<std::string> RawHeaderValue(std::string_view block, std::string_view name) {
  std::size_t lineStart = block.find('\n');  // skip the request line
  while (lineStart != std::string_view::npos && lineStart + 1 < block.size()) {
    const std::size_t start = lineStart + 1;
    const std::size_t end = block.find('\n', start);
    const std::string_view line = block.substr(start, end == std::string_view::npos ? end : end - start);
    if (Trim(line).empty()) break;  // end of headers
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameNameIgnoringCase(line.substr(0, colon), name)) {
      return std::string(Trim(line.substr(colon + 1)));
    }
    lineStart = end;
  }
  return std::nullopt;
}

}  // namespace

bool SimHttpServer::DropCurrentConnection() {
  if (currentSocket == INVALID_SOCKET) return false;
  return ::shutdown(currentSocket, SHUT_RDWR) == 0;
}

SimHttpServer::PauseEnd SimHttpServer::PauseCurrentRequest(std::chrono::milliseconds length) {
  if (currentSocket == INVALID_SOCKET || currentServer == nullptr) {
    std::this_thread::sleep_for(length);
    return PauseEnd::Elapsed;
  }
  const auto deadline = std::chrono::steady_clock::now() + length;
  while (true) {
    if (currentServer->svr_sock_ == INVALID_SOCKET) return PauseEnd::Stopping;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return PauseEnd::Elapsed;
    // Only a hang-up wakes the poll (POLLHUP and POLLERR always do): bytes of a next request sent ahead do not.
    pollfd p{currentSocket, POLLRDHUP, 0};
    const int slice = static_cast<int>(std::min<long long>(left.count(), kPauseSliceMs));
    const int ready = ::poll(&p, 1, slice);
    if (ready > 0) return PauseEnd::ClientGone;
    // A poll that cannot look still keeps the pace, so the stop and the deadline are seen in time.
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
}

bool SimHttpServer::process_and_close_socket(socket_t sock) {
  auto toMs = [](time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); };
  CapturingSocketStream stream(sock, toMs(read_timeout_sec_, read_timeout_usec_),
                               toMs(write_timeout_sec_, write_timeout_usec_));
  currentSocket = sock;
  currentServer = this;
  // Answers go out as a header write and a body write; without this the body waits for the client's delayed ACK.
  const int noDelay = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));

  // Waits for the next request of a kept-alive connection in short slices, so that a stopped server lets go at
  // once instead of after the keep-alive timeout.
  auto nextRequestArrives = [&] {
    if (stream.HasBuffered()) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET && std::chrono::steady_clock::now() < deadline) {
      const int ready = WaitFor(sock, POLLIN, 50);
      if (ready != 0) return ready > 0;
    }
    return false;
  };

  bool result = false;
  for (std::size_t remaining = keep_alive_max_count_; remaining > 0 && svr_sock_ != INVALID_SOCKET; --remaining) {
    if (!nextRequestArrives()) break;
    stream.Rewind();
    bool connectionClosed = false;
    result = process_request(stream, remaining == 1, connectionClosed, [&](httplib::Request& req) {
      // A request without Content-Length and without chunked coding has no body (RFC 9112, 6.3); the library
      // would instead read until the client gives up, as curl's bodiless PUTs show.
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        req.headers.emplace("Content-Length", "0");
      }
      req.headers.erase(std::string(kRawTagsHeader));
      if (auto raw = RawHeaderValue(stream.Captured(), "X-Nolvo-Tags")) {
        req.headers.emplace(std::string(kRawTagsHeader), std::move(*raw));
      }
    });
    if (!result || connectionClosed) break;
  }

  currentSocket = INVALID_SOCKET;
  currentServer = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return result;
}

}  // namespace nolvo::cloudsim
