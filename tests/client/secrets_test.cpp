// No access token or client secret may reach a log line or an error text, whatever goes wrong.
#include <gtest/gtest.h>

#include "client/auth_service.h"
#include "client/api_client.h"
#include "client/fake_service.h"
#include "client/security_code_redeemer.h"
#include "logging/memory_core.h"
#include "net/curl_http_client.h"
#include "support/test_support.h"

namespace nolvo::client {
namespace {

using nolvo::testing::Answer;
using nolvo::testing::FakeService;

// Both values are plain markers without characters that JSON or a URL would escape, so a leak
// shows up as the same substring wherever the text comes from.
constexpr const char* kSecret = "Sup3r-Secret-Value";
constexpr const char* kToken = "Bearer-Token-Value";

// One scripted failure. The name becomes the suffix of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct Flow {
  std::string name;
  std::vector<Answer> tokenAnswers;
  std::vector<Answer> apiAnswers;  // for GET /tasks
};

// Each case makes the client fail at a different stage: while it gets a token, or in the API call
// made with a token already in hand.
class NoSecretsInErrors : public ::testing::TestWithParam<Flow> {};

// Runs the real HTTP client against the scripted service, so the error texts checked are those a
// user could see, transport and decoding included.
TEST_P(NoSecretsInErrors, OfFailingApiCalls) {
  FakeService service;
  service.SetTokenAnswers(GetParam().tokenAnswers);
  service.SetAnswers("GET /tasks", GetParam().apiAnswers);
  ApiClientOptions options;
  // The hook returns at once instead of sleeping, so cases with a retryable status such as 503 do
  // not slow the run.
  options.retry.pause = [](const Context&, std::chrono::nanoseconds) { return false; };
  ApiClient api = NewApiClient(std::make_shared<net::CurlHttpClient>(), service.BaseUrl(), "cid", kSecret, 0,
                               nullptr, "v1.2.18", options);

  // A first call may succeed and fill the cache; the second then fails with the token in use.
  std::vector<std::string> texts;
  // With ApiRejects, round 0 gets the token and an empty task list and adds no text; round 1 gets
  // 403 and adds one. With TokenRefused there is no API answer to reach, since the token request
  // is what fails.
  for (int i = 0; i < 2; ++i) {
    auto result = api.Tasks->List(Context::Background());
    if (!result) texts.push_back(result.error().Text());
  }
  // Without this check a flow that stopped failing would pass with nothing searched.
  ASSERT_FALSE(texts.empty());
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
}

const std::string kGoodToken = std::string("{\"access_token\":\"") + kToken + "\",\"expires_in\":3600}";

INSTANTIATE_TEST_SUITE_P(
    Cases, NoSecretsInErrors,
    ::testing::Values(Flow{"TokenRefused", {{401, "{\"message\":\"bad credentials\"}"}}, {}},
                      Flow{"TokenUnavailable", {{503, "down"}}, {}},
                      Flow{"TokenUnreadable", {{200, std::string("{\"access_token\":\"") + kToken}}, {}},
                      Flow{"ApiRejects", {{200, kGoodToken}}, {{200, "{\"tasks\":[]}"}, {403, "{\"title\":\"No\",\"status\":403}"}}},
                      Flow{"ApiUnknownAnswer", {{200, kGoodToken}}, {{200, "{\"tasks\":[]}"}, {418, "teapot"}}},
                      Flow{"ApiFailsForGood", {{200, kGoodToken}}, {{200, "{\"tasks\":[]}"}, {500, "oops"}}},
                      Flow{"ApiUnreadable", {{200, kGoodToken}}, {{200, "{\"tasks\":[]}"}, {200, "{\"tasks\":"}}}),
    [](const auto& info) { return info.param.name; });

// The secret arrives here inside the service's answer, rather than being configured beforehand, so
// decoding errors and the sign-in log are the places where it could surface.
TEST(NoSecrets, InTheSignInLogOrItsErrors) {
  FakeService service;
  nolvo::testing::TempDir dir;
  const std::string apiUrl = "http://api.localhost:" + std::to_string(service.server.Port());
  nolvo::testing::WriteFile(dir / "contexts.yaml",
                            "current-context: live\ncontexts:\n- name: live\n  url: " + apiUrl + "\n  id: \"\"\n  secret: \"\"\n");
  auto store = persistence::APIContextsStore::NewAPIContextsStore(config::AppDirectory(dir.str()));
  ASSERT_TRUE(store.has_value());
  auto logs = std::make_shared<logging::MemoryCore>();
  client::AuthService auth(**store, logging::Logger(logs),
                           std::make_unique<SecurityCodeRedeemer>(
                               NewSignInChain(std::make_shared<net::CurlHttpClient>(), "v1"), AdminBaseUrl(apiUrl)));

  std::vector<std::string> texts;
  // Both bodies carry the secret and fail to decode for different reasons: the first breaks off
  // inside the secret's string, the second is well-formed JSON whose url is a number.
  for (const std::string& body : {std::string("{\"client_id\":\"c\",\"client_secret\":\"") + kSecret,
                                 std::string("{\"client_id\":\"c\",\"client_secret\":\"") + kSecret + "\",\"url\":7}"}) {
    service.SetAnswers("POST /clients/security_codes/redeem", {{200, body}});
    auto failed = auth.RedeemCode("AB12CD");
    ASSERT_FALSE(failed.has_value());
    texts.push_back(failed.error().Text());
  }
  // A complete answer lets the sign-in succeed, so that the code that logs a signed-in user runs
  // with the real secret stored.
  service.SetAnswers("POST /clients/security_codes/redeem",
                     {{200, std::string("{\"client_id\":\"c\",\"client_secret\":\"") + kSecret + "\"}"}});
  ASSERT_TRUE(auth.RedeemCode("AB12CD").has_value());
  ASSERT_TRUE(auth.IsLoggedIn());
  // The log is read once at the end. It is shared by all three attempts, so lines written during
  // the failed ones are searched too.
  texts.push_back(logs->AllText());

  for (const auto& text : texts) EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
}

}  // namespace
}  // namespace nolvo::client
