#include "auth/http_token_retriever.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "ioutils/drain_close.h"
#include "net/json_members.h"
#include "net/url.h"

namespace nolvo::auth {

namespace {

struct TokenResponse {
  std::string accessToken;
  std::int64_t expiresIn = 0;
};

// The members the agent relies on; a member of the wrong type makes the whole answer unreadable.
std::optional<TokenResponse> ParseTokenResponse(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  TokenResponse out;
  if (json.is_discarded() || !net::IsRecord(json) || !net::ReadStringMember(json, "access_token", out.accessToken) ||
      !net::ReadIntMember(json, "expires_in", out.expiresIn)) {
    return std::nullopt;
  }
  // A lifetime beyond ten years is treated as ten years, which keeps the arithmetic of instants in range.
  constexpr std::int64_t kTenYears = 10LL * 366 * 24 * 3600;
  out.expiresIn = std::clamp<std::int64_t>(out.expiresIn, -kTenYears, kTenYears);
  return out;
}

}  // namespace

HttpTokenRetriever::HttpTokenRetriever(std::string apiUrl, std::shared_ptr<net::HttpDoer> httpDoer,
                                       std::shared_ptr<const net::ResponseChecker> responseChecker, Clock clock)
    : apiUrl_(std::move(apiUrl)),
      httpDoer_(std::move(httpDoer)),
      responseChecker_(std::move(responseChecker)),
      clock_(std::move(clock)) {}

Result<AccessToken> HttpTokenRetriever::RetrieveToken(const Context& ctx, std::string_view clientId,
                                                      std::string_view clientSecret) {
  net::Request request;
  request.Method = "POST";
  request.URL = apiUrl_ + "/oauth/token";
  request.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  // Keys in ascending order, like an encoded form.
  request.SetBody("client_id=" + net::QueryEscape(clientId) + "&client_secret=" + net::QueryEscape(clientSecret) +
                  "&grant_type=client_credentials");
  // The token cache lets exactly one caller wait for each request, so the request ends when that caller stops
  // waiting: a stopping agent is never held up by an unanswered token request.
  request.Ctx = ctx;

  auto response = httpDoer_->Do(std::move(request));
  if (!response) return Fail(response.error());

  auto checked = responseChecker_->CheckForErrors(*response);
  auto body = ioutils::DrainClose(response->Body);
  if (!checked) {
    return std::unexpected(Error::WrapWithPayload("An error occurred when requesting an authentication token",
                                                   checked.error(), TokenRequestFailure{}));
  }
  if (!body) return Fail(body.error());

  auto token = ParseTokenResponse(**body);
  if (!token) return Fail("Failed to parse authentication token response");
  if (token->accessToken.empty()) return Fail("Received empty authentication token");
  return AccessToken{.TokenString = std::move(token->accessToken),
                     .ExpiresAt = clock_.Now().Add(std::chrono::seconds(token->expiresIn))};
}

}  // namespace nolvo::auth
