// Access tokens of the OAuth client-credentials grant, and the one operation that yields them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace nolvo::auth {

struct AccessToken {
  std::string TokenString;
  // After this instant the service no longer accepts the token.
  Time ExpiresAt;
};

class TokenRetriever {
 public:
  virtual ~TokenRetriever() = default;
  // Gives up with ErrContextCanceled (or the transport's cancellation error) as soon as `ctx` is cancelled.
  virtual Result<AccessToken> RetrieveToken(const Context& ctx, std::string_view clientId,
                                            std::string_view clientSecret) = 0;
  // The service refused `tokenString`: a retriever that keeps tokens drops it, so the next call fetches anew.
  virtual void Forget(std::string_view /*tokenString*/) {}
};

// The payload of a token request that the token endpoint answered unsuccessfully: whatever the answer's
// status, it says nothing about the request that needed the token.
struct TokenRequestFailure {};

}  // namespace nolvo::auth
