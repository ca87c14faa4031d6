// Tokens at /oauth/token, the bearer check on API endpoints, and key retrieval code redemption.
#include "sim_fixture.h"

namespace nolvo::cloudsim::testing {
namespace {

class TokenTest : public SimFixture {};

TEST_F(TokenTest, GoodCredentialsGetABearerTokenWithTheConfiguredLifetime) {
  const auto result = RequestToken("client_id=demo-client&client_secret=demo-secret&grant_type=client_credentials");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  const json answer = JsonOf(result);
  EXPECT_FALSE(answer.value("access_token", "").empty());
  EXPECT_EQ(answer.value("expires_in", -1), 3600);
  EXPECT_EQ(answer.value("token_type", ""), "Bearer");
}

TEST_F(TokenTest, RefusedRequestsAnswerWithAJsonMessage) {
  struct Case {
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"client_id=demo-client&client_secret=wrong&grant_type=client_credentials", 401},
      {"client_id=someone&client_secret=demo-secret&grant_type=client_credentials", 401},
      {"client_id=demo-client&grant_type=client_credentials", 401},
      {"client_id=demo-client&client_secret=demo-secret&grant_type=password", 400},
      {"client_id=demo-client&client_secret=demo-secret", 400},
  };
  for (const Case& c : cases) {
    const auto result = RequestToken(c.body);
    ASSERT_TRUE(result) << c.body;
    EXPECT_EQ(result->status, c.status) << c.body;
    EXPECT_FALSE(JsonOf(result).value("message", "").empty()) << c.body;
  }
  EXPECT_EQ(sim_->Services().tokens.IssuedCount(), 0u);
}

TEST_F(TokenTest, HttpBasicCredentialsAreAcceptedToo) {
  httplib::Client client = Client();
  client.set_basic_auth("demo-client", "demo-secret");
  const auto result = client.Post("/oauth/token", "grant_type=client_credentials", "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
}

TEST_F(TokenTest, SecretsWithReservedCharactersArriveUnchangedAfterDecoding) {
  SimOptions options = TestOptions();
  options.clientSecret = "s3cr&t= x+y%";
  Restart(options);
  const auto result = RequestToken("client_id=demo-client&client_secret=s3cr%26t%3D+x%2By%25&grant_type=client_credentials");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200) << result->body;
}

TEST_F(TokenTest, ApiCallsNeedALiveBearerToken) {
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no header", {}},
      {"unknown token", {{"Authorization", "Bearer sim-0000"}}},
      {"wrong scheme", {{"Authorization", "Basic ZGVtby1jbGllbnQ6ZGVtby1zZWNyZXQ="}}},
      {"scheme only", {{"Authorization", "Bearer"}}},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/projects", "/tasks", "/exports/AAAAAAAAAAAAAAAAAAAAAA/0"}) {
      const auto result = Client().Get(path, c.headers);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 401) << c.name << " " << path;
      EXPECT_FALSE(JsonOf(result).value("message", "").empty());
    }
  }
  const auto upload = Client().Post("/tasks?project_id=x", "bytes", "");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 401);
  EXPECT_EQ(sim_->Services().tasks.Count(), 0u);
  EXPECT_EQ(Client().Get("/projects", Auth())->status, 200);
}

TEST_F(TokenTest, ATokenStopsWorkingWhenItsLifetimeIsOver) {
  const httplib::Headers auth = Auth();
  Advance(3599 * 1000);
  EXPECT_EQ(Client().Get("/projects", auth)->status, 200);
  Advance(1000);
  const auto expired = Client().Get("/projects", auth);
  EXPECT_EQ(expired->status, 401);
  EXPECT_EQ(JsonOf(expired).value("message", ""), "Access token expired");
  EXPECT_EQ(Client().Get("/projects", Auth())->status, 200);
}

TEST_F(TokenTest, ZeroLifetimeTokensAreNeverAccepted) {
  SimOptions options = TestOptions();
  options.tokenLifetime = std::chrono::seconds(0);
  Restart(options);
  const json answer = JsonOf(RequestToken("client_id=demo-client&client_secret=demo-secret&grant_type=client_credentials"));
  EXPECT_EQ(answer.value("expires_in", -1), 0);
  EXPECT_EQ(Client().Get("/projects", Auth())->status, 401);
}

TEST_F(TokenTest, TheControlInterfaceCanExpireEveryToken) {
  const httplib::Headers auth = Auth();
  const json expired = JsonOf(Client().Post("/_sim/tokens/expire", "", "application/json"));
  EXPECT_EQ(expired.value("expired", 0), 1);
  EXPECT_EQ(Client().Get("/projects", auth)->status, 401);
}

class RedeemTest : public SimFixture {
 protected:
  httplib::Result Redeem(const std::string& body, const std::string& host = "") const {
    httplib::Headers headers;
    if (!host.empty()) headers.emplace("Host", host);
    return Client().Post("/clients/security_codes/redeem", headers, body, "application/json");
  }
};

TEST_F(RedeemTest, AGoodCodeGivesTheClientCredentialsAndTheApiAddress) {
  const auto result = Redeem(R"({"code":"ABC123"})" "\n");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  const json answer = JsonOf(result);
  EXPECT_EQ(answer.value("client_id", ""), "demo-client");
  EXPECT_EQ(answer.value("client_secret", ""), "demo-secret");
  EXPECT_EQ(answer.value("url", ""), sim_->BaseUrl());
  // The credentials work.
  EXPECT_EQ(RequestToken("client_id=demo-client&client_secret=demo-secret&grant_type=client_credentials")->status, 200);
}

TEST_F(RedeemTest, OnTheAdminHostTheAnswerNamesTheApiHost) {
  const std::string port = std::to_string(sim_->Port());
  const json answer = JsonOf(Redeem(R"({"code":"ABC123"})", "admin.localhost:" + port));
  EXPECT_EQ(answer.value("url", ""), "http://api.localhost:" + port);
}

TEST_F(RedeemTest, AConfiguredApiUrlIsAnsweredAsItStands) {
  SimOptions options = TestOptions();
  options.apiUrl = "http://api.example.test:1234";
  Restart(options);
  EXPECT_EQ(JsonOf(Redeem(R"({"code":"ABC123"})")).value("url", ""), "http://api.example.test:1234");
}

TEST_F(RedeemTest, UnknownUsedAndMalformedCodesAreRefusedWithAMessage) {
  ASSERT_EQ(Redeem(R"({"code":"ABC123"})")->status, 200);
  struct Case {
    const char* body;
    int status;
  };
  const Case cases[] = {
      {R"({"code":"ABC123"})", 410},  // used
      {R"({"code":"ZZZ999"})", 404},  // unknown
      {R"({"code":"abc123"})", 404},  // codes are taken as typed
      {R"({"code":""})", 400},
      {R"({})", 400},
      {"not json", 400},
  };
  for (const Case& c : cases) {
    const auto result = Redeem(c.body);
    ASSERT_TRUE(result) << c.body;
    EXPECT_EQ(result->status, c.status) << c.body;
    EXPECT_FALSE(JsonOf(result).value("message", "").empty()) << c.body;
  }
}

TEST_F(RedeemTest, CodesCanBeAddedAndRemovedThroughTheControlInterface) {
  EXPECT_EQ(Client().Post("/_sim/codes", R"({"code":"NEW456"})", "application/json")->status, 200);
  EXPECT_EQ(Redeem(R"({"code":"NEW456"})")->status, 200);
  EXPECT_EQ(Client().Delete("/_sim/codes/ABC123")->status, 200);
  EXPECT_EQ(Redeem(R"({"code":"ABC123"})")->status, 404);
  const json codes = JsonOf(Client().Get("/_sim/codes"));
  ASSERT_EQ(codes["codes"].size(), 1u);
  EXPECT_EQ(codes["codes"][0]["code"], "NEW456");
  EXPECT_EQ(codes["codes"][0]["used"], true);
}

}  // namespace
}  // namespace nolvo::cloudsim::testing
