/*
 * Sets the User-Agent on its own copy of the request, replacing any earlier value, then forwards
 * it.
 */
#include "net/user_agent_http_client.h"

namespace nolvo::net {

std::string AgentUserAgent(std::string_view version) {
  return "nolvo-filesystem-agent/" + std::string(version);
}

Result<Response> UserAgentHttpClient::Do(Request request) {
  request.Header.Set("User-Agent", userAgent_);
  return wrapper_->Do(std::move(request));
}

}  // namespace nolvo::net
