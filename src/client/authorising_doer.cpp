#include "client/authorising_doer.h"

#include "ioutils/drain_close.h"

namespace nolvo::client {

Result<net::Response> AuthorisingDoer::Do(net::Request request) {
  auto token = tokenRetriever_->RetrieveToken(request.Ctx, clientId_, clientSecret_);
  if (!token) {
    (void)ioutils::TryClose(request.Body);
    return Fail(token.error());
  }
  request.Header.Set("Authorization", "Bearer " + token->TokenString);
  return wrappedSender_->Do(std::move(request));
}

}  // namespace nolvo::client
