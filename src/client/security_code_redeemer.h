// Sign-in by key retrieval code: the six-character code from the service's web application is redeemed once
// at the administration endpoint for the client id, client secret and API URL of the agent. Called from the
// user interface's sign-in (through auth::AuthService); stateless, any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/http.h"

namespace nolvo::client {

// The result of a redemption.
struct APIClient {
  std::string ID;      // client id
  std::string Secret;  // client secret
  std::string URL;     // API base URL
};

class SecurityCodeRedeemer {
 public:
  // `doer` is the sign-in chain (NewSignInChain); `baseUrl` the administration base URL (AdminBaseUrl);
  // `defaultApiUrl` stands in for an answer without "url".
  SecurityCodeRedeemer(std::shared_ptr<net::HttpDoer> doer, std::string baseUrl,
                       std::string defaultApiUrl = NOLVO_DEFAULT_API_URL)
      : doer_(std::move(doer)), baseUrl_(std::move(baseUrl)), defaultApiUrl_(std::move(defaultApiUrl)) {}

  // POST <base>/clients/security_codes/redeem {"code": code}. Errors: the chain's (a BasicErrorResponse with the
  // service's message for a rejected code; a 5xx is not repeated), "failed to marshal json request body: ...",
  // "failed to unmarshal response: ...".
  Result<APIClient> RedeemCode(const Context& ctx, std::string_view code) const;

 private:
  std::shared_ptr<net::HttpDoer> doer_;
  std::string baseUrl_;
  std::string defaultApiUrl_;
};

// The sign-in chain around the platform client: user agent, cancellation, typed errors; no retries, no token.
std::shared_ptr<net::HttpDoer> NewSignInChain(std::shared_ptr<net::HttpDoer> platform, std::string_view version);

// The administration base URL of an API URL: the first "api." becomes "admin."; a URL without it is unchanged.
std::string AdminBaseUrl(std::string_view apiUrl);

}  // namespace nolvo::client
