#include "net/context_aware_http_client.h"

namespace nolvo::net {

Result<Response> ContextAwareHttpClient::Do(Request request) {
  const Context ctx = request.Ctx;
  const bool repeatable = request.Repeatable;
  auto result = httpDoer_->Do(std::move(request));
  // The answer to a request sent once is kept when it came in spite of a cancellation (see Request::Repeatable).
  if (ctx.Cancelled() && (repeatable || !result)) return Fail(ctx.Err());
  return result;
}

}  // namespace nolvo::net
