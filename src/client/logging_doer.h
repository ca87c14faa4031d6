// An optional tracing layer: writes every request and response, numbered, to a byte sink, so that an exchange
// with the service can be inspected. Secrets never reach the sink: the "Authorization" header and the JSON
// members "access_token" and "client_secret" are masked. Records of one exchange share a number because
// records of concurrent exchanges may interleave (each record itself is written whole).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/http.h"

namespace nolvo::client {

// Where trace records go.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// The text put in place of a secret in trace records.
inline constexpr std::string_view kTraceMask = "[MASKED]";

class LoggingDoer final : public net::HttpDoer {
 public:
  LoggingDoer(std::shared_ptr<net::HttpDoer> wrappedSender, std::shared_ptr<TraceSink> out)
      : wrappedSender_(std::move(wrappedSender)), out_(std::move(out)) {}

  Result<net::Response> Do(net::Request request) override;

 private:
  void safeWrite(std::string_view record);

  std::shared_ptr<net::HttpDoer> wrappedSender_;
  std::shared_ptr<TraceSink> out_;
  std::mutex mu_;  // guards out_
  std::atomic<std::uint32_t> count_{0};
};

}  // namespace nolvo::client
