// The platform HTTP(S) client on libcurl: the innermost element of every cloud client chain.
//
// Every status code comes back as a response; only transport failures are errors. An attempt without a body
// is bounded by the time-out (120 seconds by default), also one whose answer is read as it arrives. An attempt
// that sends a body or downloads its answer into a sink is not bounded in total, since a large file on a slow line may take hours; it fails instead when it
// stalls: fewer than a few bytes per second moving for as long as the time-out. Cancelling the request's context aborts
// the transfer at once with the context's error. Connections are kept alive and reused: every call borrows a transfer
// session (a libcurl multi handle with its connection cache and one easy handle) from a pool and gives it back, so
// sequential calls share one connection and concurrent calls from many threads each get their own. TLS
// peers are verified, redirects are not followed, a body without announced length goes out chunked, and
// requests never wait for "100 Continue". Host names ending in ".localhost" connect to 127.0.0.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "net/http.h"

namespace nolvo::net {

struct CurlHttpClientOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  // A transfer with a body fails when it moves fewer bytes per second than this for `stallTime`.
  long stallBytesPerSecond = 16;
  std::chrono::seconds stallTime = std::chrono::seconds(120);
  // Sessions kept for reuse; more concurrent calls than this open sessions that are closed afterwards.
  std::size_t maxIdleSessions = 16;
  // How long a request that is sent once (Request::Repeatable false) may go on after its context is cancelled:
  // giving up its answer would leave the caller unsure whether the service acted on it.
  std::chrono::milliseconds sentOnceGrace = std::chrono::seconds(1);
};

class CurlHttpClient final : public HttpDoer {
 public:
  explicit CurlHttpClient(CurlHttpClientOptions options = {});
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<Response> Do(Request request) override;

 private:
  class Session;
  struct Shared;

  std::unique_ptr<Session> Acquire();
  void Release(std::unique_ptr<Session> session);

  CurlHttpClientOptions options_;
  std::unique_ptr<Shared> shared_;
  std::mutex idleMu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

}  // namespace nolvo::net
