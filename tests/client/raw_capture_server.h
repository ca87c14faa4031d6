// A loopback HTTP/1.1 server that keeps requests exactly as they arrived on the wire (header values are not
// decoded, chunked bodies keep their framing), for checks of what the client really sends. It serves one
// connection at a time and closes each after its answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nolvo::testing {

struct RawRequest {
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;  // as transmitted (chunk sizes included when chunked)
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
  // The value of a header exactly as transmitted ("" when absent); names compared without case.
  std::string Header(std::string name) const {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, end - at - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string key = line.substr(0, colon);
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) return line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = end;
    }
    return {};
  }
};

class RawCaptureServer {
 public:
  // `answer` gives the JSON body of the 200 answer for a request line.
  explicit RawCaptureServer(std::function<std::string(const std::string& requestLine)> answer)
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawCaptureServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      Serve(conn);
      ::close(conn);
    }
  }

  static bool ReadMore(int conn, std::string& buffer) {
    char chunk[65536];
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void Serve(int conn) {
    std::string data;
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (!ReadMore(conn, data)) return;
    }
    RawRequest request;
    const std::size_t headEnd = data.find("\r\n\r\n") + 4;
    request.head = data.substr(0, headEnd);
    std::string rest = data.substr(headEnd);
    if (request.Header("Transfer-Encoding") == "chunked") {
      while (rest.find("\r\n0\r\n\r\n") == std::string::npos && !rest.starts_with("0\r\n\r\n")) {
        if (!ReadMore(conn, rest)) return;
      }
    } else if (const std::string length = request.Header("Content-Length"); !length.empty()) {
      while (rest.size() < std::stoul(length)) {
        if (!ReadMore(conn, rest)) return;
      }
    }
    request.body = rest;
    const std::string body = answer_(request.RequestLine());
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
    }
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(conn, response.data(), response.size(), MSG_NOSIGNAL);
  }

  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
};

// The payload of a chunked body.
inline std::string Dechunk(std::string_view framed) {
  std::string out;
  while (!framed.empty()) {
    const std::size_t lineEnd = framed.find("\r\n");
    const std::size_t size = std::stoul(std::string(framed.substr(0, lineEnd)), nullptr, 16);
    if (size == 0) break;
    out.append(framed.substr(lineEnd + 2, size));
    framed.remove_prefix(lineEnd + 2 + size + 2);
  }
  return out;
}

}  // namespace nolvo::testing
