/*
 * Checks the HTTP client wrapper that writes a trace of each exchange: a numbered request record,
 * then a response record with the same number. The fixture sends requests through the wrapper to a
 * fake service on a loopback port and collects the trace in memory. The tests then compare three
 * views: what the service received, what the caller got back, and what the trace holds, where
 * secrets must be masked. The last test puts the same kind of sink into a whole API client, so
 * that the token request and the authorization header it adds are covered as well.
 */
#include "client/logging_doer.h"

#include <gtest/gtest.h>

#include "client/api_client.h"
#include "client/fake_service.h"
#include "ioutils/drain_close.h"
#include "net/curl_http_client.h"

namespace nolvo::client {
namespace {

// Keeps each Write as a separate string, so the number of records equals the number of Write calls
// and the tests can address records by index.
class MemorySink : public TraceSink {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // Copies the bytes, because a string_view does not keep its data alive after the call.
    records_.emplace_back(bytes);
  }
  std::vector<std::string> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Takes no lock itself: Records() locks, and locking the same std::mutex twice on one thread is
  // not allowed. The loop runs over the copy that Records() returns.
  std::string All() const {
    std::string out;
    for (auto& r : Records()) out += r;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

class LoggingDoerTest : public ::testing::Test {
 protected:
  nolvo::testing::FakeService service;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  // Must be declared after sink, since members are initialized in order and this one takes a copy
  // of that pointer.
  LoggingDoer doer{std::make_shared<net::CurlHttpClient>(), sink};
};

TEST_F(LoggingDoerTest, WritesNumberedRecordsWithIndentedJsonAndMaskedSecrets) {
  // The fake service looks up answers by path alone, so this one also serves the request below
  // with its "?x=1"; the query shows up again in the trace.
  service.SetAnswers("POST /clients/security_codes/redeem",
                     {{200, "{\"client_id\":\"c1\",\"client_secret\":\"very-secret\",\"url\":\"u\"}"}});
  net::Request request;
  request.Method = "POST";
  request.URL = service.BaseUrl() + "/clients/security_codes/redeem?x=1";
  request.Header.Set("Authorization", "Bearer live-token");
  request.Header.Set("Content-Type", "application/json");
  request.SetBody("{\"code\":\"ABC123\",\"nested\":{\"access_token\":\"tok\"}}");

  auto response = doer.Do(request);

  ASSERT_TRUE(response.has_value());
  // The caller still gets the whole answer, and the service the whole request.
  EXPECT_EQ(**ioutils::DrainClose(response->Body), "{\"client_id\":\"c1\",\"client_secret\":\"very-secret\",\"url\":\"u\"}");
  // Masking applies to the trace alone: the service must receive the real token and the body byte
  // for byte, not the indented form.
  EXPECT_EQ(service.ApiRequests().at(0).body, "{\"code\":\"ABC123\",\"nested\":{\"access_token\":\"tok\"}}");
  EXPECT_EQ(service.ApiRequests().at(0).Header("Authorization"), "Bearer live-token");

  const auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].starts_with("[0001 -->] POST /clients/security_codes/redeem?x=1 HTTP/1.1\r\n")) << records[0];
  EXPECT_NE(records[0].find("Authorization: [MASKED]\r\n"), std::string::npos);
  // Masking goes by key at any depth, here access_token inside nested, while the code stays
  // readable. The body is indented by two spaces and a blank line closes the record.
  EXPECT_TRUE(records[0].ends_with("\r\n\r\n{\n  \"code\": \"ABC123\",\n  \"nested\": {\n    \"access_token\": "
                                   "\"[MASKED]\"\n  }\n}\n\n"))
      << records[0];
  EXPECT_TRUE(records[1].starts_with("[0001 <--] HTTP/1.1 200 OK\r\n")) << records[1];
  EXPECT_NE(records[1].find("\"client_secret\": \"[MASKED]\""), std::string::npos);
  EXPECT_TRUE(records[1].ends_with("}\n\n"));
  const std::string all = sink->All();
  // "tok" is searched with its quotes because the bare letters also occur in the key access_token,
  // which stays in the trace.
  for (const char* secret : {"live-token", "very-secret", "\"tok\""}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

// A form body cannot be masked by JSON key, so a marker replaces it as a whole and the
// client_secret inside never reaches the trace.
TEST_F(LoggingDoerTest, MarksBodiesThatAreNotJsonAndCountsExchanges) {
  service.SetAnswers("GET /exports/1", {{200, "%PDF-1.4", "application/pdf"}});
  net::Request form;
  form.Method = "POST";
  form.URL = service.BaseUrl() + "/oauth/token";
  form.SetBody("client_id=a&client_secret=hidden&grant_type=client_credentials");
  ASSERT_TRUE(doer.Do(form).has_value());
  net::Request get;
  get.URL = service.BaseUrl() + "/exports/1";
  ASSERT_TRUE(doer.Do(get).has_value());

  const auto records = sink->Records();
  // Two exchanges with two records each: indexes 0 and 1 carry number 0001, indexes 2 and 3 carry
  // 0002.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_TRUE(records[0].ends_with("\r\n\r\n<binary request body>\n\n"));
  EXPECT_EQ(records[0].find("hidden"), std::string::npos);
  EXPECT_TRUE(records[2].starts_with("[0002 -->] GET /exports/1 HTTP/1.1\r\n"));
  EXPECT_TRUE(records[2].ends_with("\r\n\r\n<binary request body>\n\n"));  // no body is no JSON
  EXPECT_TRUE(records[3].starts_with("[0002 <--] HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(records[3].ends_with("\r\n\r\n<binary response body>\n\n"));
}

// With nothing listening on the port the exchange fails, yet its request record is there, so a
// trace also shows calls that got no answer.
TEST_F(LoggingDoerTest, AFailedExchangeWritesOnlyTheRequestRecord) {
  net::Request request;
  request.URL = "http://127.0.0.1:" + std::to_string(nolvo::testing::UnusedLoopbackPort()) + "/x";
  EXPECT_FALSE(doer.Do(request).has_value());
  const auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("[0001 -->] GET /x HTTP/1.1"));
}

TEST(LoggingDoerInPipeline, TheTraceOfAWholeApiCallHoldsNoSecret) {
  nolvo::testing::FakeService service;
  service.SetTokenAnswers({{200, "{\"access_token\":\"the-bearer-token\",\"expires_in\":3600}"}});
  service.SetAnswers("GET /projects", {{200, "{\"projects\":[]}"}});
  auto sink = std::make_shared<MemorySink>();
  ApiClient api = NewApiClient(std::make_shared<net::CurlHttpClient>(), service.BaseUrl(), "cid", "the-client-secret",
                               0, sink, "v1.2.18");

  ASSERT_TRUE(api.Projects->List(Context::Background()).has_value());

  const std::string all = sink->All();
  // The token request is exchange 1 and the project list exchange 2. Finding this line proves that
  // the trace was really written; otherwise the two searches below would pass on an empty string.
  EXPECT_NE(all.find("[0002 <--] HTTP/1.1 200 OK"), std::string::npos) << all;
  EXPECT_EQ(all.find("the-bearer-token"), std::string::npos) << all;
  EXPECT_EQ(all.find("the-client-secret"), std::string::npos) << all;
}

}  // namespace
}  // namespace nolvo::client
