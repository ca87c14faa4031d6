/*
 * Drives the client made by NewApiClient through real HTTP requests to servers inside the test,
 * and checks both what arrives there and what the caller gets back. A call first needs a token,
 * taken from the cache or fetched, and then sends its own request, which may be repeated after a
 * pause. Tests queue the answers before the call and read the recorded token and API requests
 * afterwards. The fixture supplies the clock and the pause function, so token expiry and retries
 * take no real time. Uploads also check that the file stream is closed however the call ends.
 */
#include "client/api_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>

#include "client/fake_service.h"
#include "client/raw_capture_server.h"
#include "ioutils/drain_close.h"
#include "net/curl_http_client.h"
#include "net/error_responses.h"
#include "support/test_support.h"

namespace nolvo::client {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::Answer;
using nolvo::testing::FakeService;

// The short and the long form below stand for the same task ID: the upload test answers with the
// long one and expects TaskId(), which is made from the short one.
constexpr const char* kTaskId = "a6e4EJ2tEdGAtADAT9QwyA";
constexpr const char* kTaskLong = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kProjectId = "AAAAAAAAAAAAAAAAAAAAAQ";

domain::EntityId TaskId() { return *domain::NewEntityIdFrom(kTaskId); }

// A signed-in API client against the fake service; pauses between attempts are recorded, not waited.
class ApiClientTest : public ::testing::Test {
 protected:
  // The option callbacks capture the fixture, so the returned client must not outlive it. An empty
  // baseUrl selects the fixture's own service.
  ApiClient Build(int workflowVersion = 0, std::string baseUrl = "") {
    ApiClientOptions options;
    // Returning false lets the retry go on. The lock is needed because calls may run on several
    // threads, as in the test with ten of them.
    options.retry.pause = [this](const Context&, std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      pauses.push_back(d);
      return false;
    };
    options.clock = [this] {
      std::lock_guard lock(mu);
      return now;
    };
    return NewApiClient(platform, baseUrl.empty() ? service.BaseUrl() : baseUrl, FakeService::kClientId,
                        FakeService::kClientSecret, workflowVersion, nullptr, "v1.2.18", options);
  }

  // Moves only the clock that the client reads; the service and the sockets keep running in real
  // time.
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu);
    now = now.Add(d);
  }

  // Members are destroyed in reverse order, so the HTTP client declared after the service is
  // released first, and its connections with it, unless a client built in the test still holds it.
  FakeService service;
  std::shared_ptr<net::HttpDoer> platform = std::make_shared<net::CurlHttpClient>();
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> pauses;
  Time now = Time::FromUnix(1'700'000'000, 0, 0);
  Context ctx = Context::Background();
};

TEST_F(ApiClientTest, TenConcurrentCallsWithAnEmptyCacheShareOneTokenRequest) {
  service.SetTokenDelay(100ms);  // the first caller is still fetching while the others arrive
  service.SetAnswers("GET /projects", {{200, "{\"projects\":[]}"}});
  ApiClient api = Build();

  // The count must equal the number of calls started below. With fewer arrivals than the latch
  // expects, arrive_and_wait would block for ever.
  std::latch start(10);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return api.Projects->List(ctx).has_value();
    }));
  }
  // get() waits for each call, so the threads are done with the references they captured before
  // the recorded requests are read.
  for (auto& c : calls) EXPECT_TRUE(c.get());

  const auto tokens = service.TokenRequests();
  // The other nine callers must wait for the fetch in progress and take its result; a fetch for
  // each caller would show up to ten requests here.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0].HasHeader("Authorization"));
  EXPECT_EQ(tokens[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokens[0].Header("User-Agent"), "nolvo-filesystem-agent/v1.2.18");
  const auto calls_seen = service.ApiRequests();
  ASSERT_EQ(calls_seen.size(), 10u);
  for (const auto& r : calls_seen) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer token-1");
    EXPECT_EQ(r.Header("User-Agent"), "nolvo-filesystem-agent/v1.2.18");
  }
}

TEST_F(ApiClientTest, TheTokenRequestIsAnEscapedClientCredentialsForm) {
  ApiClient api = Build();
  ASSERT_TRUE(api.Projects->List(ctx).has_value());

  const auto token = service.TokenRequests().at(0);
  EXPECT_EQ(token.method, "POST");
  // The secret's reserved characters must be escaped, or the form would split in the wrong place:
  // '&' becomes %26, '=' becomes %3D, '+' becomes %2B, '/' becomes %2F, and the space becomes '+'.
  EXPECT_EQ(token.body, "client_id=client-7&client_secret=s3cr3t%26%3D%2B+%2Fvalue&grant_type=client_credentials");
  const auto form = httplib::Params{};
  httplib::Params decoded;
  // Parsing the body back shows that the escaping loses nothing, independently of the literal
  // above.
  httplib::detail::parse_query_text(token.body, decoded);
  EXPECT_EQ(decoded.find("client_secret")->second, FakeService::kClientSecret);
}

TEST_F(ApiClientTest, ATokenIsReusedUntilItsLastMinute) {
  ApiClient api = Build();
  ASSERT_TRUE(api.Tasks->List(ctx).has_value());
  // After 59 minutes exactly 60 seconds of the hour are left and the token is still used. One
  // second later 59 are left, and the next call fetches a new one.
  Advance(59min);
  ASSERT_TRUE(api.Tasks->List(ctx).has_value());
  EXPECT_EQ(service.TokenRequests().size(), 1u);

  Advance(1s);  // now within the last minute of the token's hour
  ASSERT_TRUE(api.Tasks->List(ctx).has_value());
  EXPECT_EQ(service.TokenRequests().size(), 2u);
  EXPECT_EQ(service.ApiRequests().back().Header("Authorization"), "Bearer token-2");
}

TEST_F(ApiClientTest, ShortLivedTokensAreFetchedForEveryCall) {
  // Lifetimes of 0 and 30 seconds lie within the last-minute margin from the start, and a missing
  // lifetime is treated the same way, so no token is reused. Each fragment brings its own comma,
  // which keeps the JSON valid when the fragment is empty.
  for (const std::string lifetime : {"\"expires_in\":0,", "\"expires_in\":30,", ""}) {
    FakeService fresh;
    fresh.SetTokenAnswers({{200, "{" + lifetime + "\"access_token\":\"short\"}"}});
    // Its own connections, closed before the service stops.
    ApiClient api =
        NewApiClient(std::make_shared<net::CurlHttpClient>(), fresh.BaseUrl(), "id", "secret", 0, nullptr, "v1");
    ASSERT_TRUE(api.Tasks->List(ctx).has_value());
    ASSERT_TRUE(api.Tasks->List(ctx).has_value());
    EXPECT_EQ(fresh.TokenRequests().size(), 2u) << lifetime;
  }
}

struct TokenFailure {
  std::string name;
  std::vector<Answer> answers;
  std::string error;
};

class TokenFailures : public ApiClientTest, public ::testing::WithParamInterface<TokenFailure> {};

// Whatever goes wrong with the token ends the call there: the caller gets the token error as the
// call's error, and the service sees no request for projects.
TEST_P(TokenFailures, FailTheCallWithoutSendingIt) {
  service.SetTokenAnswers(GetParam().answers);
  ApiClient api = Build();

  auto result = api.Projects->List(ctx);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), GetParam().error);
  EXPECT_TRUE(service.ApiRequests().empty());
}

// The last queued answer is given again when more requests come, so the single 503 stays in force
// until the attempts run out. A message in a 401 answer is appended to the client's own text, and
// a lifetime sent as a string counts as a parse failure and is not converted.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFailures,
    ::testing::Values(
        TokenFailure{"Unauthorized",
                     {{401, "{\"message\":\"Invalid client credentials\"}"}},
                     "An error occurred when requesting an authentication token: Invalid client credentials"},
        TokenFailure{"AlwaysUnavailable", {{503, "busy"}}, "unexpected HTTP response 503"},
        TokenFailure{"NotJson", {{200, "<html>", "text/html"}}, "Failed to parse authentication token response"},
        TokenFailure{"LifetimeAsText",
                     {{200, "{\"access_token\":\"t\",\"expires_in\":\"3600\"}"}},
                     "Failed to parse authentication token response"},
        TokenFailure{"EmptyToken",
                     {{200, "{\"access_token\":\"\",\"expires_in\":3600}"}},
                     "Received empty authentication token"}),
    [](const auto& info) { return info.param.name; });

// A failure must not be remembered like a token: the first call uses up the 401, and the second
// asks again and gets "late".
TEST_F(ApiClientTest, AFailedTokenRequestIsTriedAgainByTheNextCall) {
  service.SetTokenAnswers({{401, "{\"message\":\"no\"}"}, {200, "{\"access_token\":\"late\",\"expires_in\":3600}"}});
  ApiClient api = Build();
  EXPECT_FALSE(api.Tasks->List(ctx).has_value());
  ASSERT_TRUE(api.Tasks->List(ctx).has_value());
  EXPECT_EQ(service.ApiRequests().at(0).Header("Authorization"), "Bearer late");
}

// A 401 says the token is no longer taken: the next call fetches a new one instead of using it for the rest of
// its stated lifetime.
TEST_F(ApiClientTest, RepeatedAttemptsCarryTheSameTokenAndAnUnauthorizedAnswerDropsIt) {
  // The queue is shared by three calls. The first takes 503, 502 and 200 in three attempts, the
  // second takes the 401 and is not repeated, and the third takes the last 200 with a new token.
  service.SetAnswers(
      "GET /tasks",
      {{503, ""}, {502, ""}, {200, "{\"tasks\":[]}"}, {401, "{\"message\":\"expired\"}"}, {200, "{\"tasks\":[]}"}});
  ApiClient api = Build();

  ASSERT_TRUE(api.Tasks->List(ctx).has_value());
  auto unauthorized = api.Tasks->List(ctx);
  ASSERT_FALSE(unauthorized.has_value());
  // The 401 must keep its type through the pipeline, so that callers can tell an answer of the
  // service from a transport failure.
  ASSERT_NE(As<net::BasicErrorResponse>(unauthorized.error()), nullptr);
  EXPECT_EQ(unauthorized.error().Text(), "expired");
  ASSERT_TRUE(api.Tasks->List(ctx).has_value());

  EXPECT_EQ(service.TokenRequests().size(), 2u);
  const auto calls = service.ApiRequests();
  ASSERT_EQ(calls.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(calls[4].Header("Authorization"), "Bearer token-2");
  // Two pauses belong to the two repetitions of the first call. The 401 adds none.
  EXPECT_EQ(pauses.size(), 2u);
}

// The service acts on an export's start and on its reports once: a repetition after an answer that was lost
// would meet its refusal and hide that the first was taken, so the pipeline sends them once and leaves the
// repeating to the export runner, which keeps count. Every other call is repeated as before.
TEST_F(ApiClientTest, ExportActionsAreSentOnceWhereOtherCallsAreRepeated) {
  struct Case {
    const char* name;
    // Answers are matched by method and path without the query, so "?action=export" is left out
    // here although the request carries it.
    std::string methodAndPath;
    std::function<bool(ApiClient&, const Context&)> call;
    // The number of requests expected when the first answer is a 503.
    std::size_t sent;
  };
  const std::string task = std::string("/tasks/") + kTaskId;
  const Case cases[] = {
      {"start", "PUT " + task + "/start_client_action",
       [](ApiClient& a, const Context& c) { return a.Tasks->StartExport(c, TaskId()).has_value(); }, 1},
      {"complete", "PUT " + task + "/complete_client_action",
       [](ApiClient& a, const Context& c) { return a.Tasks->CompleteExport(c, TaskId()).has_value(); }, 1},
      {"fail", "PUT " + task + "/fail_client_action",
       [](ApiClient& a, const Context& c) { return a.Tasks->FailExport(c, TaskId(), Error("x")).has_value(); }, 1},
      {"download", "GET /exports/1",
       [](ApiClient& a, const Context& c) { return a.Tasks->GetFileContent(c, "/exports/1").has_value(); }, 2},
      {"list", "GET /tasks", [](ApiClient& a, const Context& c) { return a.Tasks->List(c).has_value(); }, 2},
  };
  ApiClient api = Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One body serves all five calls: it has the "documents" key for the export start and the
    // "tasks" key for the list.
    service.SetAnswers(c.methodAndPath, {{503, ""}, {200, "{\"documents\":[],\"tasks\":[]}"}});
    const std::size_t before = service.ApiRequests().size();
    // A call that is sent once meets only the 503 and fails; one that is repeated reaches the 200
    // and succeeds. So success is expected exactly where two requests are.
    EXPECT_EQ(c.call(api, ctx), c.sent > 1);
    EXPECT_EQ(service.ApiRequests().size() - before, c.sent);
  }
}

TEST(ApiClientOnTheWire, CreateUploadsTheFileAsItIsChunkedWithTheTagsHeader) {
  // This server keeps the request as raw bytes, so the chunked framing and the headers can be
  // checked as they were sent. The handler answers the token request first and treats anything
  // else as the task's creation.
  nolvo::testing::RawCaptureServer wire([](const std::string& requestLine) -> std::string {
    if (requestLine.starts_with("POST /oauth/token")) return "{\"access_token\":\"t\",\"expires_in\":3600}";
    return std::string("{\"id\":\"") + kTaskLong + "\",\"file_collection_id\":\"fc\",\"project_id\":\"" + kProjectId +
           "\",\"created_at\":\"2024-01-01T00:00:00Z\",\"state\":\"running\",\"client_action\":\"\"}";
  });
  nolvo::testing::TempDir dir;
  static constexpr char kHead[] = "%PDF-1.7\n\0\x01\x02 body %%EOF";
  // The length is passed because the head contains a NUL byte; a string built from the pointer
  // alone would end there. The minus one drops the literal's own terminator.
  std::string content(kHead, sizeof(kHead) - 1);
  content += std::string(200 * 1024, 'z');
  nolvo::testing::WriteFile(dir / "a b&c.pdf", content);
  auto file = ioutils::FileStream::Open((dir / "a b&c.pdf").string());
  ASSERT_TRUE(file.has_value());
  ApiClient api =
      NewApiClient(std::make_shared<net::CurlHttpClient>(), wire.BaseUrl(), "id", "secret", 0, nullptr, "v1.2.18");
  // The name contains a space and an '&' to test the escaping in the header. The creation time has
  // 0.9 seconds and an offset of 3600, and neither may show in the tag, which must read
  // 1700000000.
  const UploadFileInfo info{.Path = "/data/in/a b&c.pdf",
                            .Name = "a b&c.pdf",
                            .Created = Time::FromUnix(1'700'000'000, 900'000'000, 3600),
                            .Modified = Time::FromUnix(1'700'000'123, 0, 0)};

  auto task = api.Tasks->Create(Context::Background(), *file, info, kProjectId);

  ASSERT_TRUE(task.has_value()) << task.error().Text();
  EXPECT_EQ(task->ID, TaskId());
  EXPECT_EQ(task->CollectionID, "fc");
  EXPECT_EQ(task->ProjectID, kProjectId);
  EXPECT_EQ(task->State, "running");
  // Create closes the stream it is given, on success as well as on the failures tested further
  // down.
  EXPECT_TRUE((*file)->IsClosed());

  const auto requests = wire.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first captured request is the token's, the second is the upload.
  const auto& upload = requests[1];
  EXPECT_EQ(upload.RequestLine(), std::string("POST /tasks?project_id=") + kProjectId + " HTTP/1.1");
  EXPECT_EQ(upload.Header("X-Nolvo-Tags"),
            "task_name=a+b%26c.pdf&file_name=a+b%26c.pdf&file_path=%2Fdata%2Fin%2Fa+b%26c.pdf"
            "&file_created_time=1700000000&file_modified_time=1700000123");
  // The length is not announced in advance: the body goes out in chunks, without Content-Length.
  // For a POST, libcurl by default adds a form Content-Type, and for a large body it may add
  // "Expect: 100-continue"; both must be absent here.
  EXPECT_EQ(upload.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(upload.Header("Content-Type"), "");
  EXPECT_EQ(upload.Header("Content-Length"), "");
  EXPECT_EQ(upload.Header("Expect"), "");
  EXPECT_EQ(upload.Header("Authorization"), "Bearer t");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing more than 200 KiB of binary data.
  EXPECT_TRUE(nolvo::testing::Dechunk(upload.body) == content);
}

// Passes a file body through and changes the file once the first bytes went out, as a writer would.
class ChangedMidway final : public ioutils::ByteStream {
 public:
  ChangedMidway(std::shared_ptr<ioutils::FileStream> file, std::function<void()> change)
      : file_(std::move(file)), change_(std::move(change)) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    // At most 16 KiB go out per read, so most of the 200 KiB file is still unread when the change
    // happens.
    auto n = file_->Read(buffer.first(std::min<std::size_t>(buffer.size(), 16 * 1024)));
    // The exchange empties change_ before the call, so the change happens once, after the first
    // read, and not again if the stream is rewound and sent a second time.
    if (change_) std::exchange(change_, nullptr)();
    return n;
  }
  Status Close() override { return file_->Close(); }
  // The stream says it can be rewound, so a repetition is not ruled out by the wrapper itself.
  bool Rewindable() const override { return true; }
  Status Rewind() override { return file_->Rewind(); }

 private:
  std::shared_ptr<ioutils::FileStream> file_;
  std::function<void()> change_;
};

// The upload sends exactly the file as it was at its open: one that grows, shrinks or is rewritten while it is
// read is cut before its body is complete, so the service never gets a request it could make a task of.
TEST_F(ApiClientTest, CreateCutsTheUploadOfAFileThatChangesWhileItIsRead) {
  const std::string content(200 * 1024, 'a');
  // The file shrinks to 40 KiB, which is still more than the 16 KiB already read, so the next read
  // succeeds and the end comes too early later on. The rewritten file keeps its size, so a check
  // of the size alone would miss it.
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> changes = {
      {"grown", [](const auto& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"shrunk", [](const auto& p) { std::filesystem::resize_file(p, 40 * 1024); }},
      {"rewritten at its size", [&](const auto& p) {
         nolvo::testing::WriteFile(p, std::string(content.size(), 'b'));
         // The new times lie 100 seconds after those set before the open. Without this, a rewrite
         // within the file system's time resolution could leave the modification time unchanged.
         const timespec times[2] = {{1'700'000'100, 0}, {1'700'000'100, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }}};
  ApiClient api = Build();
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    nolvo::testing::TempDir dir;
    const auto path = dir / "scan.tif";
    nolvo::testing::WriteFile(path, content);
    // The times must be set before the open, because the state at the open is what later reads are
    // measured against.
    const timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    auto file = ioutils::FileStream::Open(path.string());
    ASSERT_TRUE(file.has_value());

    auto task = api.Tasks->Create(ctx, std::make_shared<ChangedMidway>(*file, [&, change = change] { change(path); }),
                                  UploadFileInfo{.Path = path.string(), .Name = "scan.tif"}, kProjectId);

    ASSERT_FALSE(task.has_value());
    // Is looks for the sentinel in the error, so the test does not depend on the text around it.
    EXPECT_TRUE(Is(task.error(), ioutils::ErrFileChanged)) << task.error().Text();
    EXPECT_TRUE((*file)->IsClosed());
    // The service is shared by the three rounds, so this also confirms that none of the earlier
    // uploads was completed.
    EXPECT_TRUE(service.ApiRequests().empty()) << "the service received a complete upload";
  }
}

// The token is needed before the body, so a refused token ends the upload early. The caller has
// handed the stream over by then, and Create must still close it, or its descriptor would stay
// open.
TEST_F(ApiClientTest, CreateClosesTheFileUnreadWhenNoTokenCanBeHad) {
  service.SetTokenAnswers({{401, "{\"message\":\"no\"}"}});
  nolvo::testing::TempDir dir;
  nolvo::testing::WriteFile(dir / "x.pdf", "data");
  auto file = ioutils::FileStream::Open((dir / "x.pdf").string());
  ApiClient api = Build();

  auto task = api.Tasks->Create(ctx, *file, UploadFileInfo{.Path = "/x.pdf", .Name = "x.pdf"}, kProjectId);

  ASSERT_FALSE(task.has_value());
  EXPECT_TRUE((*file)->IsClosed());
  EXPECT_TRUE(service.ApiRequests().empty());
}

TEST_F(ApiClientTest, CreatePassesTheServicesRejectionAsABasicErrorResponse) {
  service.SetAnswers("POST /tasks", {{400, "{\"message\":\"File type not supported\"}"}});
  ApiClient api = Build();
  auto task = api.Tasks->Create(ctx, std::make_shared<ioutils::MemoryStream>("x"),
                                UploadFileInfo{.Path = "/in/x.doc", .Name = "x.doc"}, kProjectId);
  ASSERT_FALSE(task.has_value());
  // The answer's message must be available as a field of the typed error, so a caller can show it
  // without taking the text apart.
  const auto* rejection = As<net::BasicErrorResponse>(task.error());
  ASSERT_NE(rejection, nullptr);
  EXPECT_EQ(rejection->Message, "File type not supported");
}

// Version 0 stands for "not set" and adds nothing to the query; version 2 adds
// "&workflow_version=2" after the project. A new service in each round makes request 0 belong to
// that round.
TEST_F(ApiClientTest, TheWorkflowVersionIsSentOnlyWhenSet) {
  for (int version : {0, 2}) {
    FakeService fresh;
    ApiClient api =
        NewApiClient(std::make_shared<net::CurlHttpClient>(), fresh.BaseUrl(), "id", "secret", version, nullptr, "v1");
    (void)api.Tasks->Create(ctx, std::make_shared<ioutils::MemoryStream>("x"),
                            UploadFileInfo{.Path = "/a", .Name = "a"}, kProjectId);
    const std::string expected =
        std::string("/tasks?project_id=") + kProjectId + (version == 2 ? "&workflow_version=2" : "");
    EXPECT_EQ(fresh.ApiRequests().at(0).target, expected);
  }
}

// Each endpoint: method, path and query, and headers, as the service expects them.
struct EndpointCase {
  std::string name;
  std::function<bool(ApiClient&, const Context&)> call;
  std::string method;
  // Compared as sent, query included, so a change in escaping or parameter order fails the test.
  std::string target;
  std::string contentType;
  std::string body;
  std::string acceptEncoding = "";  // only the long lists may come compressed
};

class Endpoints : public ApiClientTest, public ::testing::WithParamInterface<EndpointCase> {};

// No answers are queued, so the test also depends on the fake service's default answers being
// readable by each endpoint. Exactly one request may arrive, since a repetition would hide a
// failed first attempt.
TEST_P(Endpoints, SendTheSpecifiedRequest) {
  const EndpointCase& c = GetParam();
  ApiClient api = Build();
  EXPECT_TRUE(c.call(api, ctx));
  const auto seen = service.ApiRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, c.method);
  EXPECT_EQ(seen[0].target, c.target);
  EXPECT_EQ(seen[0].Header("Content-Type"), c.contentType);
  EXPECT_EQ(seen[0].body, c.body);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(seen[0].Header("Accept-Encoding"), c.acceptEncoding);
}

// Cases that leave out the last field expect no Accept-Encoding. The task lists carry a
// Content-Type although they have no body, and the project list carries none.
INSTANTIATE_TEST_SUITE_P(
    Cases, Endpoints,
    ::testing::Values(
        EndpointCase{"ListProjects", [](ApiClient& a, const Context& c) { return a.Projects->List(c).has_value(); },
                     "GET", "/projects", "", ""},
        EndpointCase{"ListTasks", [](ApiClient& a, const Context& c) { return a.Tasks->List(c).has_value(); }, "GET",
                     "/tasks", "application/json", "", "gzip"},
        EndpointCase{"ListForExport",
                     [](ApiClient& a, const Context& c) { return a.Tasks->ListForExport(c).has_value(); }, "GET",
                     "/tasks?state=pending:start_client_action&client_action=export", "application/json", "",
                     "gzip"},
        EndpointCase{
            "StartExport", [](ApiClient& a, const Context& c) { return a.Tasks->StartExport(c, TaskId()).has_value(); },
            "PUT", std::string("/tasks/") + kTaskId + "/start_client_action?action=export", "application/json", ""},
        EndpointCase{"CompleteExport",
                     [](ApiClient& a, const Context& c) { return a.Tasks->CompleteExport(c, TaskId()).has_value(); },
                     "PUT", std::string("/tasks/") + kTaskId + "/complete_client_action?action=export",
                     "application/json", ""},
        EndpointCase{
            "FailExport",
            [](ApiClient& a, const Context& c) {
              // A wrapped error is written with the outer text first, "write "x": disk full". Its
              // quotes must be escaped for JSON, and the body ends with a newline.
              return a.Tasks->FailExport(c, TaskId(), Error::Wrap("write \"x\"", Error("disk full"))).has_value();
            },
            "PUT", std::string("/tasks/") + kTaskId + "/fail_client_action?action=export", "application/json",
            "{\"message\":\"File system export failed with error: write \\\"x\\\": disk full\"}\n"},
        EndpointCase{
            "GetFileContent",
            [](ApiClient& a, const Context& c) { return a.Tasks->GetFileContent(c, "/exports/1").has_value(); }, "GET",
            "/exports/1", "application/pdf", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(ApiClientTest, ProjectsKeepOnlyFileSystemItems) {
  const std::string p1 = "AAAAAAAAAAAAAAAAAAAAAQ", p2 = "AAAAAAAAAAAAAAAAAAAAAg";
  const std::string t1 = "AAAAAAAAAAAAAAAAAAAAAw", e1 = "AAAAAAAAAAAAAAAAAAAABA";
  // The email trigger has "junk" as its ID, which would not parse. The list succeeds all the same,
  // so items of other types must be dropped before their IDs are read.
  service.SetAnswers("GET /projects",
                     {{200, "{\"projects\":[{\"id\":\"" + p1 +
                                "\",\"name\":\"Invoices\",\"triggers\":["
                                "{\"id\":\"" +
                                t1 +
                                "\",\"name\":\"Inbox\",\"type\":\"file-system\"},"
                                "{\"id\":\"junk\",\"name\":\"Mail\",\"type\":\"email\"}],"
                                "\"exporters\":[{\"id\":\"" +
                                e1 +
                                "\",\"name\":\"Out\",\"type\":\"file-system\"}]},"
                                "{\"id\":\"" +
                                p2 + "\",\"name\":\"Empty\",\"triggers\":[{\"id\":\"x\",\"type\":\"api\"}]}]}"}});
  ApiClient api = Build();

  auto projects = api.Projects->List(ctx);

  ASSERT_TRUE(projects.has_value()) << projects.error().Text();
  ASSERT_EQ(projects->size(), 2u);
  const auto& invoices = (*projects)[0];
  EXPECT_EQ(invoices.ID, p1);
  EXPECT_EQ(invoices.Name, "Invoices");
  ASSERT_EQ(invoices.Triggers->size(), 1u);
  // A trigger's ID combines the project's ID with its own, so it can be built only while the
  // surrounding project is known.
  EXPECT_EQ((*invoices.Triggers)[0].ID, *domain::NewTriggerIdFrom(p1, t1));
  EXPECT_EQ((*invoices.Triggers)[0].Name, "Inbox");
  ASSERT_EQ(invoices.Exporters->size(), 1u);
  EXPECT_EQ((*invoices.Exporters)[0].ID, *domain::NewExporterIdFrom(p1, e1));
  // Its one trigger is of type "api" and gets filtered out, and it has no "exporters" key at all.
  // Both lists are expected to be empty, and the project itself is kept.
  const auto& empty = (*projects)[1];
  EXPECT_EQ(empty.Name, "Empty");
  ASSERT_TRUE(empty.Triggers.has_value());
  EXPECT_TRUE(empty.Triggers->empty());
  EXPECT_TRUE(empty.Exporters->empty());
}

struct ParseCase {
  std::string name;
  std::string method;
  std::string path;
  std::string body;
  // Returns a plain Status, so that calls with different result types fit into one table; Discard
  // does the conversion.
  std::function<Status(ApiClient&)> call;
  std::string error;
};

class ParseFailures : public ApiClientTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseFailures, ReportTheUnreadableAnswer) {
  const ParseCase& c = GetParam();
  service.SetAnswers(c.method + " " + c.path, {{200, c.body}});
  ApiClient api = Build();
  auto result = c.call(api);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), c.error);
}

// Keeps the error and drops the value. The parameter is a template, so it takes the result of any
// of the calls below.
Status Discard(auto result) {
  if (!result) return Fail(result.error());
  return Ok();
}

// Broken JSON or a wrong type is reported with the name of the call, while a bad ID keeps the
// error of the ID parser. One bad ID fails the whole list: in ThirdTaskIdInvalid the two tasks
// before it and the one after it are lost too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFailures,
    ::testing::Values(
        ParseCase{"ProjectsNotJson", "GET", "/projects", "oops",
                  [](ApiClient& a) { return Discard(a.Projects->List(Context::Background())); },
                  "could not parse List Projects response"},
        ParseCase{"ProjectBadTriggerId", "GET", "/projects",
                  "{\"projects\":[{\"id\":\"AAAAAAAAAAAAAAAAAAAAAQ\",\"triggers\":[{\"id\":\"bad\",\"type\":\"file-"
                  "system\"}]}]}",
                  [](ApiClient& a) { return Discard(a.Projects->List(Context::Background())); }, "invalid entity ID"},
        ParseCase{"TasksWrongType", "GET", "/tasks", "{\"tasks\":{}}",
                  [](ApiClient& a) { return Discard(a.Tasks->List(Context::Background())); },
                  "could not parse List Tasks response"},
        ParseCase{"ThirdTaskIdInvalid", "GET", "/tasks",
                  std::string("{\"tasks\":[{\"id\":\"") + kTaskId + "\"},{\"id\":\"" + kTaskLong +
                      "\"},{\"id\":\"nope\"},{\"id\":\"" + kTaskId + "\"}]}",
                  [](ApiClient& a) { return Discard(a.Tasks->List(Context::Background())); }, "invalid entity ID"},
        ParseCase{"CreateNotJson", "POST", "/tasks", "created!",
                  [](ApiClient& a) {
                    return Discard(a.Tasks->Create(Context::Background(), std::make_shared<ioutils::MemoryStream>("x"),
                                                   UploadFileInfo{.Path = "/a", .Name = "a"}, kProjectId));
                  },
                  "could not parse Create Task response"},
        ParseCase{"ExportNotJson", "PUT", std::string("/tasks/") + kTaskId + "/start_client_action", "[",
                  [](ApiClient& a) { return Discard(a.Tasks->StartExport(Context::Background(), TaskId())); },
                  "could not parse task export response"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ApiClientTest, TaskListsKeepTheServicesOrderAndAcceptEitherIdForm) {
  service.SetAnswers("GET /tasks", {{200, std::string("{\"tasks\":[{\"id\":\"") + kTaskLong +
                                              "\",\"state\":\"pending:start_client_action\",\"client_action\":"
                                              "\"export\",\"project_id\":\"p\"},{\"id\":\"AAAAAAAAAAAAAAAAAAAAAA\","
                                              "\"state\":\"completed\"}]}"}});
  ApiClient api = Build();
  // The second task is "completed" and still comes back, so the choice of tasks is left to the
  // service through the query; the client does not filter the answer again.
  auto tasks = api.Tasks->ListForExport(ctx);
  ASSERT_TRUE(tasks.has_value()) << tasks.error().Text();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].ID, TaskId());
  EXPECT_EQ((*tasks)[0].State, "pending:start_client_action");
  EXPECT_EQ((*tasks)[0].ClientAction, "export");
  EXPECT_EQ((*tasks)[1].ID, domain::EntityId{});
  EXPECT_EQ((*tasks)[1].State, "completed");
}

TEST_F(ApiClientTest, StartExportMapsDocumentsAndFiles) {
  const std::string path = std::string("/tasks/") + kTaskId + "/start_client_action";
  // Two answers are queued for the same path: the first StartExport call gets one document with
  // two files, the second gets an empty document list.
  service.SetAnswers("PUT " + path,
                     {{200,
                       "{\"documents\":[{\"files\":[{\"folder\":\"out\",\"filename\":\"a.json\",\"source\":"
                       "\"content\",\"content\":\"{}\",\"url\":\"\"},{\"folder\":\"\",\"filename\":\"a.pdf\","
                       "\"source\":\"url\",\"url\":\"/exports/7\"}]}]}"},
                      {200, "{\"documents\":[]}"}});
  ApiClient api = Build();

  auto spec = api.Tasks->StartExport(ctx, TaskId());
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  ASSERT_EQ(spec->Documents->size(), 1u);
  const auto& files = *(*spec->Documents)[0].Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Folder, "out");
  EXPECT_EQ(files[0].FileName, "a.json");
  EXPECT_EQ(files[0].Source, "content");
  EXPECT_EQ(files[0].Content, "{}");
  // This file is given by reference: its answer has a "url" and no "content" key, and the mapping
  // must accept the missing key.
  EXPECT_EQ(files[1].URL, "/exports/7");

  auto empty = api.Tasks->StartExport(ctx, TaskId());
  ASSERT_TRUE(empty.has_value());
  // Either form of "nothing to export" is accepted, so callers must check Documents before they
  // read it.
  EXPECT_TRUE(!empty->Documents.has_value() || empty->Documents->empty());
}

TEST_F(ApiClientTest, FileContentPathsLoseOneLeadingSlash) {
  // The explicit length of 8 keeps the bytes after the NUL, which shows that content passes
  // through as binary data.
  service.SetAnswers("GET /exports/9", {{200, std::string("\x89PNG\0raw", 8), "image/png"}});
  ApiClient api = Build();

  auto withSlash = api.Tasks->GetFileContent(ctx, "/exports/9");
  auto without = api.Tasks->GetFileContent(ctx, "exports/9");
  (void)api.Tasks->GetFileContent(ctx, "//exports/9");

  ASSERT_TRUE(withSlash.has_value());
  EXPECT_EQ(*withSlash, std::string("\x89PNG\0raw", 8));
  EXPECT_EQ(*without, *withSlash);
  const auto seen = service.ApiRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/exports/9");
  EXPECT_EQ(seen[1].target, "/exports/9");
  // Only one slash is removed before the path is joined to the base URL with a slash of its own:
  // "/exports/9" and "exports/9" give the same target, and "//exports/9" keeps two.
  EXPECT_EQ(seen[2].target, "//exports/9");
}

TEST_F(ApiClientTest, ABaseUrlWithATrailingSlashIsUsedUnchanged) {
  ApiClient api = Build(0, service.BaseUrl() + "/");
  (void)api.Tasks->List(ctx);
  ASSERT_EQ(service.TokenRequests().size(), 1u);
  // The base URL is not normalized: its trailing slash and the one before "oauth/token" both
  // appear in the request.
  EXPECT_EQ(service.TokenRequests()[0].target, "//oauth/token");
  EXPECT_EQ(service.ApiRequests().at(0).target, "//tasks");
}

TEST_F(ApiClientTest, AnUnparsableBaseUrlFailsWithoutSending) {
  ApiClient api = Build(0, "::not a url::");
  auto result = api.Tasks->Create(ctx, std::make_shared<ioutils::MemoryStream>("x"),
                                  UploadFileInfo{.Path = "/a", .Name = "a"}, kProjectId);
  ASSERT_FALSE(result.has_value());
  // Counts requests at the server itself, so it covers the token request as well as the upload.
  EXPECT_EQ(service.server.Count(), 0u);
}

}  // namespace
}  // namespace nolvo::client
