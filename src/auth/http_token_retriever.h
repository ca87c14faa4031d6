// Fetches one access token from the service's token endpoint ("<api url>/oauth/token") with the client id and
// secret of the signed-in context. Called by TokenCache only, one request at a time per API client.
#pragma once

#include <memory>
#include <string>

#include "auth/token_retriever.h"
#include "net/error_checker.h"
#include "net/http.h"
#include "util/clock.h"

namespace nolvo::auth {

class HttpTokenRetriever final : public TokenRetriever {
 public:
  // `apiUrl` is used unchanged: "/oauth/token" is appended as it is.
  HttpTokenRetriever(std::string apiUrl, std::shared_ptr<net::HttpDoer> httpDoer,
                     std::shared_ptr<const net::ResponseChecker> responseChecker, Clock clock = {});

  Result<AccessToken> RetrieveToken(const Context& ctx, std::string_view clientId,
                                    std::string_view clientSecret) override;

 private:
  std::string apiUrl_;
  std::shared_ptr<net::HttpDoer> httpDoer_;
  std::shared_ptr<const net::ResponseChecker> responseChecker_;
  Clock clock_;
};

}  // namespace nolvo::auth
