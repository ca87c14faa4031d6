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
  auto response = wrappedSender_->Do(std::move(request));
  // A token the service no longer takes (revoked, or its clock disagrees with ours) must not be used again
  // for the rest of its stated lifetime.
  if (response && response->StatusCode == 401) tokenRetriever_->Forget(token->TokenString);
  return response;
}

}  // namespace nolvo::client
