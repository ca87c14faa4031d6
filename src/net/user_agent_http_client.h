// The layer that stamps every request with the agent's User-Agent ("nolvo-filesystem-agent/<version>").
#pragma once

#include <memory>
#include <string>

#include "net/http.h"

namespace nolvo::net {

// The User-Agent value the agent sends for a program version such as "v1.2.18".
std::string AgentUserAgent(std::string_view version);

class UserAgentHttpClient final : public HttpDoer {
 public:
  UserAgentHttpClient(std::shared_ptr<HttpDoer> wrapper, std::string userAgent)
      : wrapper_(std::move(wrapper)), userAgent_(std::move(userAgent)) {}
  Result<Response> Do(Request request) override;

 private:
  std::shared_ptr<HttpDoer> wrapper_;
  std::string userAgent_;
};

}  // namespace nolvo::net
