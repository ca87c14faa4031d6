/*
 * Posts a code as JSON and reads the client's id, secret and API URL from the answer.
 * NewSignInChain builds a pipeline without authorising or retrying layers, as sign-in is what
 * yields the credentials a token would need. AdminBaseUrl derives the admin host from the API URL
 * by text replacement alone.
 */
#include "client/security_code_redeemer.h"

#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/request_builder.h"
#include "client/response_checking_doer.h"
#include "net/context_aware_http_client.h"
#include "net/error_checker.h"
#include "net/json_members.h"
#include "net/user_agent_http_client.h"

namespace nolvo::client {

Result<APIClient> SecurityCodeRedeemer::RedeemCode(const Context& ctx, std::string_view code) const {
  std::string requestBody;
  try {
    // The code abc is sent as {"code":"abc"} and a line feed. Invalid UTF-8 in the code is
    // replaced instead of making dump throw.
    requestBody = nlohmann::json{{"code", code}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::Wrap("failed to marshal json request body", Error(e.what())));
  }

  auto body = ReadAnswerBody(RequestBuilder(ctx, "POST", baseUrl_ + "/clients/security_codes/redeem")
                                 .withBody(std::move(requestBody))
                                 .withHeaders({{"Content-Type", "application/json"}})
                                 .issue(*doer_));
  if (!body) return Fail(body.error());

  // Only the first JSON value of the answer counts, as a streaming decoder reads it.
  nlohmann::json answer;
  // An empty answer also lands in the first handler, as there is no value to read.
  try {
    std::istringstream in(*body);
    in >> answer;
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own message quotes the text it stopped at, which may be the client secret.
    return std::unexpected(
        Error::Wrap("failed to unmarshal response", Error(fmt::format("invalid JSON at byte {}", e.byte))));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(Error::Wrap("failed to unmarshal response", Error(e.what())));
  }
  APIClient client;
  if (!net::IsRecord(answer) || !net::ReadStringMember(answer, "client_id", client.ID) ||
      !net::ReadStringMember(answer, "client_secret", client.Secret) ||
      !net::ReadStringMember(answer, "url", client.URL)) {
    return std::unexpected(
        Error::Wrap("failed to unmarshal response", Error("the answer is not a client record of strings")));
  }
  // A blank URL in the answer means the default one, so the caller can store the result as it is.
  if (client.URL.empty()) client.URL = defaultApiUrl_;
  return client;
}

std::shared_ptr<net::HttpDoer> NewSignInChain(std::shared_ptr<net::HttpDoer> platform, std::string_view version) {
  auto userAgent = std::make_shared<net::UserAgentHttpClient>(std::move(platform), net::AgentUserAgent(version));
  auto contextAware = std::make_shared<net::ContextAwareHttpClient>(std::move(userAgent));
  // The checker goes outermost so that a refusal arrives as an error and is never parsed as a
  // client record.
  return std::make_shared<ResponseCheckingDoer>(std::make_shared<const net::ErrorChecker>(), std::move(contextAware));
}

std::string AdminBaseUrl(std::string_view apiUrl) {
  std::string url(apiUrl);
  // Replaces the first "api." wherever it stands, 4 being its length: api.host/v1 becomes
  // admin.host/v1. A URL without it comes back unchanged.
  if (const auto at = url.find("api."); at != std::string::npos) url.replace(at, 4, "admin.");
  return url;
}

}  // namespace nolvo::client
