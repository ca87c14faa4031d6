// The outermost layer of a chain: answers that are not successful become typed errors (ErrorChecker), so a
// caller only ever sees responses with a status below 300.
#pragma once

#include <memory>

#include "net/error_checker.h"
#include "net/http.h"

namespace nolvo::client {

class ResponseCheckingDoer final : public net::HttpDoer {
 public:
  ResponseCheckingDoer(std::shared_ptr<const net::ResponseChecker> responseChecker,
                       std::shared_ptr<net::HttpDoer> wrappedSender)
      : responseChecker_(std::move(responseChecker)), wrappedSender_(std::move(wrappedSender)) {}

  Result<net::Response> Do(net::Request request) override;

 private:
  std::shared_ptr<const net::ResponseChecker> responseChecker_;
  std::shared_ptr<net::HttpDoer> wrappedSender_;
};

}  // namespace nolvo::client
