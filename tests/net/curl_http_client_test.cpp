/*
 * Runs the HTTP client against a real server on the loopback interface and checks both ends: what
 * the call returned and what the server recorded of the request. Tests that cancel a transfer hold
 * the answer back with a gate: the call runs on a second thread, the test waits until the server
 * has counted the request, cancels, and then opens the gate. A handler must be set before the
 * request it is meant for, since the server picks it up on arrival.
 */
#include "net/curl_http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ioutils/drain_close.h"
#include "net/test_http_server.h"
#include "support/test_support.h"

namespace nolvo::net {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::TestHttpServer;

// Holds answers back until the test lets them go (or a generous limit passes, so a failing test still ends).
class Gate {
 public:
  // The flag is checked before sleeping as well as after a wake-up, so a gate already open lets a
  // handler through at once. The 20 s limit is longer than the 15 s the tests wait for a call, so
  // a call that ends in time did not end because the gate gave up.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Reads the body to its end. A failed read gives a marker that no test expects, so the comparison
// fails with a readable message.
std::string BodyOf(Response& response) {
  auto bytes = ioutils::DrainClose(response.Body);
  return bytes ? **bytes : "<unreadable>";
}

class CurlHttpClientTest : public ::testing::Test {
 protected:
  Request Make(std::string method, std::string path) {
    Request r;
    r.Method = std::move(method);
    r.URL = server.BaseUrl() + path;
    return r;
  }
  TestHttpServer server;
  CurlHttpClient client;
};

TEST_F(CurlHttpClientTest, EveryStatusComesBackAsAResponse) {
  server.Handle([](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("status"));
    res.set_header("X-Trace", "t-1");
    if (res.status != 204) res.set_content("body of " + req.get_param_value("status"), "text/plain");
  });
  // Error codes must come back as values too: an error from Do means that the call produced no
  // response at all.
  for (int status : {200, 204, 302, 404, 408, 500, 503}) {
    auto response = client.Do(Make("GET", "/echo?status=" + std::to_string(status)));
    ASSERT_TRUE(response.has_value()) << status << ": " << response.error().Text();
    EXPECT_EQ(response->StatusCode, status);
    EXPECT_EQ(response->Header.Get("x-trace"), "t-1");
    EXPECT_EQ(response->Method, "GET");
    EXPECT_EQ(response->URL, server.BaseUrl() + "/echo?status=" + std::to_string(status));
    if (status != 204) {
      EXPECT_EQ(BodyOf(*response), "body of " + std::to_string(status));
    }
  }
}

TEST_F(CurlHttpClientTest, AStreamWithoutLengthIsUploadedChunkedWithoutContentTypeOrExpect) {
  nolvo::testing::TempDir dir;
  std::string content(2 * 1024 * 1024 + 17, 'x');
  // 4099 is 16 * 256 + 3, so the values written run 0, 3, 6 and so on modulo 256, and the 512
  // writes cover every byte value twice. NUL bytes and bytes above 127 are among them, so the body
  // must travel as raw bytes.
  for (std::size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>(i % 256);
  nolvo::testing::WriteFile(dir / "big.pdf", content);
  auto file = ioutils::FileStream::Open((dir / "big.pdf").string());
  ASSERT_TRUE(file.has_value());
  Request request = Make("POST", "/tasks?project_id=p");
  request.SetBodyStream(*file, std::nullopt);

  auto response = client.Do(request);

  ASSERT_TRUE(response.has_value()) << response.error().Text();
  const auto seen = server.Requests().at(0);
  EXPECT_EQ(seen.Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(seen.HasHeader("Content-Length"));
  // For a POST libcurl by default adds a form content type, and for a large one an Expect header;
  // the request set neither, so neither may go out.
  EXPECT_FALSE(seen.HasHeader("Content-Type"));
  EXPECT_FALSE(seen.HasHeader("Expect"));
  // Compared as a bool, so that a failure does not print two megabytes.
  EXPECT_TRUE(seen.body == content);
}

TEST_F(CurlHttpClientTest, MethodsHeadersAndAnnouncedLengthsGoOutAsGiven) {
  Request post = Make("POST", "/oauth/token");
  post.Header.Set("content-type", "application/x-www-form-urlencoded");
  post.Header.Set("User-Agent", "nolvo-filesystem-agent/v9");
  post.SetBody("a=1&b=2");
  ASSERT_TRUE(client.Do(post).has_value());

  Request put = Make("PUT", "/tasks/abc/complete_client_action?action=export");
  put.Header.Set("Content-Type", "application/json");
  ASSERT_TRUE(client.Do(put).has_value());

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Content-Length"), "7");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].Header("User-Agent"), "nolvo-filesystem-agent/v9");
  EXPECT_EQ(seen[0].body, "a=1&b=2");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].target, "/tasks/abc/complete_client_action?action=export");
  EXPECT_EQ(seen[1].Header("Content-Length"), "0");
  EXPECT_EQ(seen[1].body, "");
}

TEST_F(CurlHttpClientTest, SequentialCallsReuseOneConnection) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Do(Make("GET", "/projects")).has_value());
  std::set<int> ports;
  // The remote port tells connections apart: 20 requests over one kept connection show a single
  // port.
  for (const auto& r : server.Requests()) ports.insert(r.remotePort);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(CurlHttpClientTest, ConcurrentCallsFromManyThreadsAllSucceedOnKeptConnections) {
  constexpr int kThreads = 8, kCalls = 25;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&] {
      int ok = 0;
      for (int i = 0; i < kCalls; ++i) {
        auto r = client.Do(Make("GET", "/tasks"));
        if (r && r->StatusCode == 200) ++ok;
      }
      return ok;
    }));
  }
  int ok = 0;
  for (auto& w : workers) ok += w.get();
  EXPECT_EQ(ok, kThreads * kCalls);
  std::set<int> ports;
  for (const auto& r : server.Requests()) ports.insert(r.remotePort);
  // At most one connection per thread: the 200 requests may show up to 8 ports, or fewer where
  // threads share a kept connection.
  EXPECT_LE(ports.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(CurlHttpClientTest, CancellingTheContextAbortsATransferInProgress) {
  // Shared with the server's handler, which may still be waking up from it when the test ends.
  auto gate = std::make_shared<Gate>();
  server.Handle([gate](const httplib::Request&, httplib::Response& res) {
    gate->Wait();
    res.status = 200;
  });
  const Context ctx = Context::WithCancel(Context::Background());
  Request request = Make("GET", "/slow");
  request.Ctx = ctx;

  // The lambda borrows the client and the request. The future of std::async waits for the call in
  // its destructor, so a failed assertion that leaves the test early leaves no dangling
  // references.
  auto call = std::async(std::launch::async, [&] { return client.Do(request); });
  // The server counts a request before it calls the handler, so a count of 1 means that the
  // request has arrived and its answer is still held back. Cancelling earlier could end the call
  // before anything was sent.
  ASSERT_TRUE(nolvo::testing::WaitFor([&] { return server.Count() == 1; }));
  ctx.Cancel();
  const auto status = call.wait_for(15s);
  // Opened before the assertions, since a failed one returns from the test and would leave the
  // handler waiting for the gate's own limit.
  gate->Open();

  ASSERT_EQ(status, std::future_status::ready);
  auto result = call.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrContextCanceled));
}

// A request sent once (an export's start or report) keeps its answer when it comes soon after a cancellation,
// since giving it up would leave unknown whether the service acted on it; one that takes longer than the grace
// is given up as any other.
TEST(CurlHttpClient, ARequestSentOnceKeepsAnAnswerThatComesWithinItsGraceAfterACancellation) {
  // Only the first row keeps its answer. The second is sent once too, but its gate stays shut past
  // the grace; the third may be repeated, so it is given up although the grace has not run out.
  struct Case {
    const char* name;
    bool repeatable;
    bool answered;  // the answer comes within the grace
    bool kept;
  };
  const Case cases[] = {
      {"sent once, answered in time", false, true, true},
      {"sent once, answered too late", false, false, false},
      {"repeatable", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    TestHttpServer server;
    server.Handle([gate](const httplib::Request&, httplib::Response& res) {
      gate->Wait();
      res.status = 200;
      res.set_content("{\"documents\":[]}", "application/json");
    });
    // 10 s is ample for an answer let out right after the cancellation; 100 ms runs out while the
    // gate is still shut.
    CurlHttpClient client(CurlHttpClientOptions{.sentOnceGrace = c.answered ? 10s : 100ms});
    const Context ctx = Context::WithCancel(Context::Background());
    Request request;
    request.Method = "PUT";
    request.URL = server.BaseUrl() + "/tasks/t/start_client_action";
    request.Ctx = ctx;
    request.Repeatable = c.repeatable;

    auto call = std::async(std::launch::async, [&] { return client.Do(request); });
    ASSERT_TRUE(nolvo::testing::WaitFor([&] { return server.Count() == 1; }));
    ctx.Cancel();
    if (c.answered) {
      // The answer goes out after the cancellation; a repeatable request has been given up already.
      if (c.repeatable) {
        ASSERT_EQ(call.wait_for(15s), std::future_status::ready);
      }
      gate->Open();
    }
    ASSERT_EQ(call.wait_for(15s), std::future_status::ready);
    // For the late row this is the first opening; it frees the handler, so the server's destructor
    // need not wait out the gate's limit. For the others it changes nothing.
    gate->Open();
    auto result = call.get();
    EXPECT_EQ(result.has_value(), c.kept);
    if (result) {
      EXPECT_EQ(result->StatusCode, 200);
      EXPECT_EQ(BodyOf(*result), "{\"documents\":[]}");
    } else {
      EXPECT_TRUE(Is(result.error(), ErrContextCanceled));
    }
  }
}

TEST_F(CurlHttpClientTest, AnAttemptEndsAtTheTimeOut) {
  auto gate = std::make_shared<Gate>();
  server.Handle([gate](const httplib::Request&, httplib::Response&) { gate->Wait(); });
  CurlHttpClient quick(CurlHttpClientOptions{.timeout = 100ms});

  auto result = quick.Do(Make("GET", "/slow"));
  gate->Open();

  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Text().find("Get \"" + server.BaseUrl() + "/slow\": "), std::string::npos)
      << result.error().Text();
}

// A body that arrives in small pieces with a pause before each, as from a slow disk or a slow line.
class PacedStream : public ioutils::ByteStream {
 public:
  PacedStream(std::size_t chunk, std::chrono::milliseconds pause, std::size_t total)
      : chunk_(chunk), pause_(pause), left_(total) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    if (left_ == 0) return std::size_t{0};
    std::this_thread::sleep_for(pause_);
    // A small buffer means more and smaller reads, hence a slower body; the last piece holds just
    // what is left.
    const std::size_t n = std::min({chunk_, left_, buffer.size()});
    std::fill_n(buffer.data(), n, 'x');
    left_ -= n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::size_t chunk_;
  std::chrono::milliseconds pause_;
  std::size_t left_;
};

struct StallCase {
  std::string name;
  std::size_t chunk;
  std::chrono::milliseconds pause;
  std::size_t total;
  bool succeeds;
};

class StallRule : public CurlHttpClientTest, public ::testing::WithParamInterface<StallCase> {};

// A body is bounded by its pace, not by its total time: one that keeps moving outlasts the time-out, one that
// crawls below the limit for the stall time fails.
TEST_P(StallRule, BodiesFailOnlyWhenTheyStall) {
  const StallCase& c = GetParam();
  // The crawling row sends 1 byte per 100 ms, about 10 a second against a limit of 100, and its 60
  // bytes would take some 6 s, well past the stall time. The moving row sends 65536 bytes with at
  // least 16 pauses of 50 ms, so it needs 800 ms or more and outlasts the 300 ms time-out.
  CurlHttpClient quick(CurlHttpClientOptions{.timeout = 300ms, .stallBytesPerSecond = 100, .stallTime = 1s});
  Request request = Make("POST", "/tasks");
  request.SetBodyStream(std::make_shared<PacedStream>(c.chunk, c.pause, c.total), std::nullopt);

  auto result = quick.Do(request);

  if (c.succeeds) {
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->StatusCode, 200);
    EXPECT_EQ(server.Requests().at(0).body, std::string(c.total, 'x'));
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Text().starts_with("Post \"" + server.BaseUrl() + "/tasks\": "))
        << result.error().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StallRule,
                         ::testing::Values(StallCase{"MovingBodyOutlastsTheTimeOut", 4096, 50ms, 4096 * 16, true},
                                           StallCase{"CrawlingBodyFails", 1, 100ms, 60, false}),
                         [](const auto& info) { return info.param.name; });

// Collects what is written into it.
class MemorySink : public ioutils::ByteSink {
 public:
  Status Write(std::string_view bytes) override {
    bytes_.append(bytes);
    return Ok();
  }
  Status Reset() override {
    bytes_.clear();
    ++resets_;
    return Ok();
  }
  // Filled in advance: a client that wrote without a reset would leave this text in front of the
  // file, and the comparison would fail.
  std::string bytes_ = "left over from an earlier attempt";
  int resets_ = 0;
};

TEST_F(CurlHttpClientTest, ASuccessfulBodyGoesIntoTheSinkAndAnErrorBodyStaysInTheResponse) {
  // The length is given because the literal holds a NUL: eight characters, that NUL and the
  // literal's own terminator make 10. Without it the string would end after the eight.
  const std::string file = std::string("%PDF-1.7\0", 10) + std::string(200 * 1024, 'p');
  server.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/exports/1") {
      res.set_content(file, "application/pdf");
    } else {
      res.status = 404;
      res.set_content("{\"message\":\"no such file\"}", "application/json");
    }
  });

  auto sink = std::make_shared<MemorySink>();
  Request found = Make("GET", "/exports/1");
  found.ResponseSink = sink;
  auto ok = client.Do(found);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->StatusCode, 200);
  EXPECT_TRUE(sink->bytes_ == file);
  EXPECT_EQ(sink->resets_, 1);
  EXPECT_EQ(BodyOf(*ok), "");

  auto untouched = std::make_shared<MemorySink>();
  Request missing = Make("GET", "/exports/2");
  missing.ResponseSink = untouched;
  auto notFound = client.Do(missing);
  ASSERT_TRUE(notFound.has_value());
  EXPECT_EQ(notFound->StatusCode, 404);
  EXPECT_EQ(BodyOf(*notFound), "{\"message\":\"no such file\"}");
  EXPECT_EQ(untouched->resets_, 0);
}

TEST_F(CurlHttpClientTest, NamesBelowLocalhostReachTheLoopbackService) {
  const std::string url = "http://api.localhost:" + std::to_string(server.Port()) + "/projects";
  Request request;
  request.URL = url;

  auto response = client.Do(request);

  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(server.Requests().at(0).Header("Host"), "api.localhost:" + std::to_string(server.Port()));
}

TEST(CurlHttpClient, TransportFailuresAreErrorsNamingTheRequest) {
  CurlHttpClient client;
  Request refused;
  refused.Method = "POST";
  // The port was bound once and released, so the connection is refused unless another process
  // takes the port in between.
  refused.URL = "http://127.0.0.1:" + std::to_string(nolvo::testing::UnusedLoopbackPort()) + "/tasks";
  auto result = client.Do(refused);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().starts_with("Post \"" + refused.URL + "\": ")) << result.error().Text();

  Request malformed;
  malformed.URL = "not a url";
  EXPECT_FALSE(client.Do(malformed).has_value());
}

TEST(CurlHttpClient, AnAlreadyCancelledContextSendsNothing) {
  TestHttpServer server;
  CurlHttpClient client;
  const Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before the call while a server stands ready, so the count of 0 shows that the
  // context is looked at before anything is sent.
  ctx.Cancel();
  Request request;
  request.URL = server.BaseUrl() + "/projects";
  request.Ctx = ctx;
  auto result = client.Do(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrContextCanceled));
  EXPECT_EQ(server.Count(), 0u);
}

}  // namespace
}  // namespace nolvo::net
