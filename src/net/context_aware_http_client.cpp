/*
 * Delegates each request, then lets a context cancelled meanwhile override even a successful
 * response.
 */
#include "net/context_aware_http_client.h"

namespace nolvo::net {

Result<Response> ContextAwareHttpClient::Do(Request request) {
  const Context ctx = request.Ctx;
  auto result = httpDoer_->Do(std::move(request));
  if (ctx.Cancelled()) return Fail(ctx.Err());
  return result;
}

}  // namespace nolvo::net
