// The layer that puts the client's bearer token on each API request. The token comes from the API client's
// TokenCache; when no token can be had, the request is not sent and its body is closed unread.
#pragma once

#include <memory>
#include <string>

#include "auth/token_retriever.h"
#include "net/http.h"

namespace nolvo::client {

class AuthorisingDoer final : public net::HttpDoer {
 public:
  AuthorisingDoer(std::shared_ptr<auth::TokenRetriever> tokenRetriever, std::shared_ptr<net::HttpDoer> wrappedSender,
                  std::string clientId, std::string clientSecret)
      : tokenRetriever_(std::move(tokenRetriever)),
        wrappedSender_(std::move(wrappedSender)),
        clientId_(std::move(clientId)),
        clientSecret_(std::move(clientSecret)) {}

  Result<net::Response> Do(net::Request request) override;

 private:
  std::shared_ptr<auth::TokenRetriever> tokenRetriever_;
  std::shared_ptr<net::HttpDoer> wrappedSender_;
  std::string clientId_;
  std::string clientSecret_;
};

}  // namespace nolvo::client
