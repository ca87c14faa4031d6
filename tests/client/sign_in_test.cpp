/*
 * Checks how a security code is exchanged for client credentials and how these end up in the
 * stored contexts. The first fixture drives the redeemer alone against a scripted local service
 * and looks at the request sent, the decoded client and the kinds of error. The second puts the
 * whole sign-in together: a contexts file in a temporary directory, the store that reads it, a
 * redeemer whose address is derived from the current context, and the service that writes the
 * result back. Its Open step can be repeated to act as a restart.
 */
#include <gtest/gtest.h>

#include "client/auth_service.h"
#include "client/fake_service.h"
#include "client/security_code_redeemer.h"
#include "logging/memory_core.h"
#include "net/curl_http_client.h"
#include "net/error_responses.h"
#include "support/test_support.h"

namespace nolvo::client {
namespace {

using nolvo::testing::FakeService;

// A host with two api labels keeps the second one. A host that does not begin with the prefix
// comes back unchanged, so the sign-in then goes to the same host as the API.
TEST(AdminBaseUrl, ReplacesTheFirstApiPrefixOnly) {
  EXPECT_EQ(AdminBaseUrl("https://api.x.test"), "https://admin.x.test");
  EXPECT_EQ(AdminBaseUrl("https://api.api.x.test/v1"), "https://admin.api.x.test/v1");
  EXPECT_EQ(AdminBaseUrl("https://service.x.test"), "https://service.x.test");
}

// Holds the scripted service and builds a new redeemer for each call, so no state passes from one
// redemption to the next within a test.
class RedeemerTest : public ::testing::Test {
 protected:
  // The default API address differs from the service's own address, which lets a test tell a URL
  // taken from the answer from one filled in by the redeemer.
  Result<APIClient> Redeem(std::string_view code) {
    SecurityCodeRedeemer redeemer(NewSignInChain(std::make_shared<net::CurlHttpClient>(), "v1.2.18"),
                                  service.BaseUrl(), "https://api.default.test");
    return redeemer.RedeemCode(Context::Background(), code);
  }
  void Answer(int status, std::string body) {
    service.SetAnswers("POST /clients/security_codes/redeem", {{status, std::move(body)}});
  }
  FakeService service;
};

// The code goes out with its letter case unchanged, and the unknown member "extra" in the answer
// does no harm.
TEST_F(RedeemerTest, PostsTheCodeOnceAndReturnsTheClient) {
  Answer(200, "{\"client_id\":\"cid\",\"client_secret\":\"sec\",\"url\":\"https://api.eu.test\",\"extra\":1}");

  auto client = Redeem("AB12cd");

  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ(client->ID, "cid");
  EXPECT_EQ(client->Secret, "sec");
  EXPECT_EQ(client->URL, "https://api.eu.test");
  const auto seen = service.ApiRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/clients/security_codes/redeem");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"), "nolvo-filesystem-agent/v1.2.18");
  // Redeeming is what yields the credentials, so the request can carry none and no token may be
  // asked for first.
  EXPECT_FALSE(seen[0].HasHeader("Authorization"));
  // The line break after the object is part of the expected body, so the comparison fails if the
  // encoder stops adding it.
  EXPECT_EQ(seen[0].body, "{\"code\":\"AB12cd\"}\n");
  EXPECT_TRUE(service.TokenRequests().empty());
}

// Decoding ends with the first complete JSON value, so the text behind it does not turn the answer
// into an error.
TEST_F(RedeemerTest, AnAnswerWithoutUrlGivesTheDefaultApiUrl) {
  Answer(200, "{\"client_id\":\"cid\",\"client_secret\":\"sec\"} trailing text is not read");
  auto client = Redeem("AB12CD");
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  EXPECT_EQ(client->URL, "https://api.default.test");
}

// The sign-in chain must not repeat a 503. The count is taken at the server, so a hidden retry
// would show as 2. The body is not a JSON error, which is why the general error type appears and
// quotes it.
TEST_F(RedeemerTest, AnUnavailableServiceIsNotAskedTwice) {
  Answer(503, "maintenance");
  auto client = Redeem("AB12CD");
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(As<net::UnknownResponseError>(client.error()), nullptr);
  EXPECT_EQ(client.error().Text(), "received unexpected response code 503 for request 'POST " + service.BaseUrl() +
                                       "/clients/security_codes/redeem'. Response content: maintenance");
  EXPECT_EQ(service.server.Count(), 1u);
}

// A JSON body with a message gives the typed error, whose text is that message alone, without
// status or URL, fit to be shown to the user.
TEST_F(RedeemerTest, ARejectedCodeCarriesTheServicesMessage) {
  Answer(400, "{\"message\":\"The code has expired\"}");
  auto client = Redeem("AB12CD");
  ASSERT_FALSE(client.has_value());
  ASSERT_NE(As<net::BasicErrorResponse>(client.error()), nullptr);
  EXPECT_EQ(client.error().Text(), "The code has expired");
}

// The answer breaks off inside the secret, so the text may say that decoding failed but may not
// repeat the input. The second answer fails by type instead of syntax and must get the same
// prefix.
TEST_F(RedeemerTest, AnUnreadableAnswerNeverQuotesItsContent) {
  Answer(200, "{\"client_id\":\"cid\",\"client_secret\":\"never-show-me");
  auto client = Redeem("AB12CD");
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().Text().starts_with("failed to unmarshal response: ")) << client.error().Text();
  EXPECT_EQ(client.error().Text().find("never-show-me"), std::string::npos) << client.error().Text();

  Answer(200, "{\"client_id\":7}");
  EXPECT_TRUE(Redeem("AB12CD").error().Text().starts_with("failed to unmarshal response: "));
}

// The whole sign-in: contexts in a temporary configuration directory, the service reached by its
// administration name below localhost.
class AuthServiceTest : public ::testing::Test {
 protected:
  // The workflow version and the second context are there to be found unchanged after a sign-in;
  // the port is known only once the fake service is up, so the file is written here.
  void SetUp() override {
    apiUrl = "http://api.localhost:" + std::to_string(service.server.Port());
    nolvo::testing::WriteFile(dir / "contexts.yaml", "current-context: live\ncontexts:\n- name: live\n  url: " + apiUrl +
                                                         "\n  id: \"\"\n  secret: \"\"\n  workflow-version: 3\n"
                                                         "- name: staging\n  url: https://api.staging.test\n"
                                                         "  id: sid\n  secret: ssec\n");
    Open();
  }

  // Loads the store from the file and builds everything above it anew. A second call therefore
  // sees just what was written to disk, like a restarted program.
  void Open() {
    auth.reset();  // it uses the store that is replaced here
    auto made = persistence::APIContextsStore::NewAPIContextsStore(config::AppDirectory(dir.str()));
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    store = std::move(*made);
    auto current = store->GetCurrentContext();
    // The administration address is worked out once, here. Later changes to the context's URL do
    // not reach this redeemer until Open runs again. When no current context can be found, the
    // test's own address stands in.
    auto redeemer = std::make_unique<SecurityCodeRedeemer>(
        NewSignInChain(std::make_shared<net::CurlHttpClient>(), "v1.2.18"),
        AdminBaseUrl(current ? (*current)->URL : apiUrl));
    auth = std::make_unique<client::AuthService>(*store, logging::Logger(logs), std::move(redeemer));
  }

  // The values are pasted into the JSON without escaping, so they must not contain quotes or
  // backslashes.
  void AnswerRedeem(std::string id, std::string secret, std::string url) {
    service.SetAnswers("POST /clients/security_codes/redeem",
                       {{200, "{\"client_id\":\"" + id + "\",\"client_secret\":\"" + secret + "\",\"url\":\"" + url +
                                  "\"}"}});
  }

  // Order matters: members are destroyed from the last to the first, so auth goes before the store
  // it refers to, and the temporary directory outlives both.
  FakeService service;
  nolvo::testing::TempDir dir;
  std::string apiUrl;
  std::shared_ptr<logging::MemoryCore> logs = std::make_shared<logging::MemoryCore>();
  std::unique_ptr<persistence::APIContextsStore> store;
  std::unique_ptr<client::AuthService> auth;
};

// The returned URL differs from the configured one by its /v2 path, which proves that the answer's
// URL is stored and not the old one kept.
TEST_F(AuthServiceTest, ASignInStoresTheCredentialsInTheCurrentContext) {
  EXPECT_FALSE(auth->IsLoggedIn());
  const std::string newUrl = "http://api.localhost:" + std::to_string(service.server.Port()) + "/v2";
  AnswerRedeem("cid", "csecret", newUrl);

  ASSERT_TRUE(auth->RedeemCode("AB12CD").has_value());

  // The context names api.localhost, so this Host value shows that the request went to the derived
  // administration name.
  EXPECT_EQ(service.ApiRequests().at(0).Header("Host"), "admin.localhost:" + std::to_string(service.server.Port()));
  EXPECT_TRUE(auth->IsLoggedIn());
  auto current = auth->CurrentContext();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->Name, "live");
  EXPECT_EQ(current->URL, newUrl);
  EXPECT_EQ(current->ClientID, "cid");
  EXPECT_EQ(current->ClientSecret, "csecret");
  EXPECT_EQ(current->WorkflowVersion, 3);
  EXPECT_TRUE(logs->Contains("User is logged in, using context 'live' (" + newUrl + ")"));

  // The file holds it across a restart, and the other context is untouched.
  Open();
  EXPECT_TRUE(auth->IsLoggedIn());
  EXPECT_EQ(auth->CurrentContext()->ClientSecret, "csecret");
  auto staging = store->GetContext("staging");
  ASSERT_TRUE(staging.has_value());
  EXPECT_EQ((*staging)->ClientID, "sid");
  EXPECT_EQ((*staging)->URL, "https://api.staging.test");
}

// The first answer moves the context to another host. If the address were derived again from the
// context, the second request would miss the local service and the count would stay at 1.
TEST_F(AuthServiceTest, ASecondCodeReplacesTheCredentialsAndTheAdministrationAddressStays) {
  AnswerRedeem("first", "one", "http://api.elsewhere.test");
  ASSERT_TRUE(auth->RedeemCode("AAAAAA").has_value());
  AnswerRedeem("second", "two", "http://api.third.test");
  ASSERT_TRUE(auth->RedeemCode("BBBBBB").has_value());

  EXPECT_EQ(service.ApiRequests().size(), 2u);  // both went to the address computed at start
  auto current = auth->CurrentContext();
  EXPECT_EQ(current->ClientID, "second");
  EXPECT_EQ(current->ClientSecret, "two");
  EXPECT_EQ(current->URL, "http://api.third.test");
  EXPECT_EQ(current->WorkflowVersion, 3);
}

// The context keeps its old URL as well as staying signed out, so a refused code leaves no partly
// updated entry.
TEST_F(AuthServiceTest, AFailedSignInStoresNothing) {
  service.SetAnswers("POST /clients/security_codes/redeem", {{404, "{\"message\":\"Unknown code\"}"}});
  auto result = auth->RedeemCode("ZZZZZZ");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "Unknown code");
  EXPECT_FALSE(auth->IsLoggedIn());
  EXPECT_EQ(auth->CurrentContext()->URL, apiUrl);
}

// RedeemCode succeeds here, yet that alone does not count as being signed in, and the message
// about a logged-in user must not be written either.
TEST_F(AuthServiceTest, AClientIdWithoutSecretIsNotSignedIn) {
  AnswerRedeem("cid", "", apiUrl);
  ASSERT_TRUE(auth->RedeemCode("AB12CD").has_value());
  EXPECT_FALSE(auth->IsLoggedIn());
  EXPECT_TRUE(logs->Entries().empty());
}

// The file loads although its current-context names no listed entry; the problem shows when the
// context is used. Redeeming a code then fails with ErrContextNotFound, even with a usable answer
// ready, because there is no entry to store it in.
TEST_F(AuthServiceTest, AMissingCurrentContextMeansNotSignedIn) {
  nolvo::testing::WriteFile(dir / "contexts.yaml", "current-context: gone\ncontexts:\n- name: live\n  url: " + apiUrl +
                                                       "\n  id: a\n  secret: b\n");
  Open();
  EXPECT_FALSE(auth->IsLoggedIn());
  auto current = auth->CurrentContext();
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error().Text(), "The user is not logged in. There is no current context.");
  AnswerRedeem("cid", "sec", apiUrl);
  EXPECT_TRUE(Is(auth->RedeemCode("AB12CD").error(), persistence::ErrContextNotFound));
}

}  // namespace
}  // namespace nolvo::client
