/*
 * Passes a transport error on unchanged; otherwise the checker decides whether the caller gets the
 * response or an error.
 */
#include "client/response_checking_doer.h"

namespace nolvo::client {

Result<net::Response> ResponseCheckingDoer::Do(net::Request request) {
  auto response = wrappedSender_->Do(std::move(request));
  if (!response) return response;
  if (auto checked = responseChecker_->CheckForErrors(*response); !checked) return Fail(checked.error());
  return response;
}

}  // namespace nolvo::client
