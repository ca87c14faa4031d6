/*
 * Checks when RetryingHttpClient sends a request again, what it sends, how long it pauses and
 * which result it finally returns. Most tests put a ScriptedDoer beneath the client, which plays
 * back statuses or transport errors and keeps the body of each attempt, and replace the pause with
 * a function that returns at once. Request bodies come from memory, from a file or from streams
 * that fail on purpose. The later tests cover the time budget and cancellation, and the last one
 * uses the real curl client against a closed port.
 */
#include "net/retrying_http_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <variant>

#include "ioutils/drain_close.h"
#include "net/context_aware_http_client.h"
#include "net/curl_http_client.h"
#include "net/test_http_server.h"
#include "support/test_support.h"

namespace nolvo::net {
namespace {

using namespace std::chrono_literals;
using Step = std::variant<int, Error>;  // a status to answer, or a transport error

// Answers from a script (the last step repeats) and records the body of every attempt.
class ScriptedDoer : public HttpDoer {
 public:
  // The script needs at least one step, because Do subtracts one from its size to find the last
  // index.
  explicit ScriptedDoer(std::vector<Step> script) : script_(std::move(script)) {}

  // The body is drained before the lock is taken, and an attempt counts even if its body could not
  // be read. The mutex matters because the cancellation test polls Attempts() from one thread
  // while the client calls Do on another.
  Result<Response> Do(Request request) override {
    auto body = ioutils::DrainClose(request.Body);
    std::lock_guard lock(mu_);
    bodies_.push_back(body ? **body : "<unreadable>");
    // The attempt just recorded picks the step, capped at the last one. With the script {503}, the
    // fourth attempt gives min(3, 0) = 0 and is answered 503 again.
    const Step& step = script_[std::min(bodies_.size() - 1, script_.size() - 1)];
    if (const Error* err = std::get_if<Error>(&step)) return Fail(*err);
    Response response;
    response.StatusCode = std::get<int>(step);
    response.Body = std::make_shared<ioutils::MemoryStream>("answer " + std::to_string(bodies_.size()));
    return response;
  }

  // Returns a copy made under the lock, so the caller can go through it while further attempts are
  // recorded.
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::size_t Attempts() const { return Bodies().size(); }

 private:
  std::vector<Step> script_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

// Pauses that are recorded instead of waited out.
struct RecordedPauses {
  std::vector<std::chrono::nanoseconds> pauses;
  // A negative uniform leaves the client's own random source in place; a value from 0 up fixes the
  // draw so that pauses can be predicted. The pause function keeps `this`, so the recorder has to
  // outlive any call that pauses.
  RetryOptions Options(double uniform = -1) {
    RetryOptions options;
    options.pause = [this](const Context&, std::chrono::nanoseconds d) {
      pauses.push_back(d);
      // False lets the client go on to the next attempt.
      return false;
    };
    if (uniform >= 0) options.uniform = [uniform] { return uniform; };
    return options;
  }
};

Request Post(std::string body) {
  Request request;
  request.Method = "POST";
  request.URL = "http://service.test/tasks";
  request.SetBody(std::move(body));
  return request;
}

struct AnswerCase {
  std::string name;
  std::vector<Step> script;
  // Total sends including the first, so the number of pauses is one less.
  std::size_t attempts;
  int status;         // of the returned response, when no error
  std::string error;  // expected error text, when failing
};

class RetryAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(RetryAnswers, RepeatsOnlyTransientAnswersAtMostThreeTimes) {
  const AnswerCase& c = GetParam();
  auto doer = std::make_shared<ScriptedDoer>(c.script);
  RecordedPauses recorded;
  RetryingHttpClient client(doer, recorded.Options());

  auto result = client.Do(Post("{}"));

  EXPECT_EQ(doer->Attempts(), c.attempts);
  // A pause lies between two attempts and none follows the last: four attempts record three
  // pauses, a final answer on the first attempt records none.
  ASSERT_EQ(recorded.pauses.size(), c.attempts - 1);
  for (auto pause : recorded.pauses) {
    // The bounds are half and one and a half times the default interval of 500 ms. They hold for
    // all three pauses because the interval does not grow by default.
    EXPECT_GE(pause, 250ms);
    EXPECT_LE(pause, 750ms);
  }
  if (c.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->StatusCode, c.status);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), c.error);
  }
}

// 408 and the 5xx statuses are repeated, as are transport errors. 404, 429 and 302 come back as
// ordinary responses after one attempt, although a 200 waits next in the script. When the attempts
// run out, the last failure decides the error: {500, 502, 599, 504} ends with the text for 504.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryAnswers,
    ::testing::Values(AnswerCase{"ThreeUnavailableThenOk", {503, 503, 503, 200}, 4, 200, ""},
                      AnswerCase{"AlwaysUnavailable", {503}, 4, 0, "unexpected HTTP response 503"},
                      AnswerCase{"ServerErrorsOfAnyKind", {500, 502, 599, 504}, 4, 0, "unexpected HTTP response 504"},
                      AnswerCase{"RequestTimeoutIsRepeated", {408, 201}, 2, 201, ""},
                      AnswerCase{"NotFoundIsFinal", {404, 200}, 1, 404, ""},
                      AnswerCase{"TooManyRequestsIsFinal", {429, 200}, 1, 429, ""},
                      AnswerCase{"RedirectIsFinal", {302, 200}, 1, 302, ""},
                      AnswerCase{"TransportErrorThenOk", {Error("connection reset"), 200}, 2, 200, ""},
                      AnswerCase{"TransportErrorToTheEnd", {Error("connection reset")}, 4, 0, "connection reset"}),
    [](const auto& info) { return info.param.name; });

TEST(RetryingHttpClient, SendsTheIdenticalBodyOnEveryAttempt) {
  auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{503, 503, 200});
  RecordedPauses recorded;
  RetryingHttpClient client(doer, recorded.Options());
  // The explicit length of 15 keeps the bytes after the embedded NUL: 7 of JSON, the NUL, 6 of
  // "binary" and the 0xff. Without it the string would end at the NUL and the test would miss a
  // body cut short there.
  const std::string body = std::string("{\"a\":1}\0binary\xff", 15);

  ASSERT_TRUE(client.Do(Post(body)).has_value());

  EXPECT_EQ(doer->Bodies(), (std::vector<std::string>{body, body, body}));
}

// A file body is streamed: each attempt reads the open file from its start again.
class FileBody : public ::testing::Test {
 protected:
  void SetUp() override {
    content.resize(300 * 1024);
    // The pattern repeats every 251 bytes, which is prime, so a block of a power-of-two size that
    // is lost, doubled or sent out of place changes the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    nolvo::testing::WriteFile(dir / "scan.pdf", content);
    auto opened = ioutils::FileStream::Open((dir / "scan.pdf").string());
    ASSERT_TRUE(opened.has_value());
    file = *opened;
  }
  Request Upload() {
    Request request;
    request.Method = "POST";
    request.URL = "http://service.test/tasks";
    request.SetBodyStream(file, std::nullopt);
    return request;
  }
  nolvo::testing::TempDir dir;
  std::string content;
  std::shared_ptr<ioutils::FileStream> file;
};

// The script mixes statuses with a transport error, so the file has to be sent in full again after
// either kind of failure.
TEST_F(FileBody, EveryAttemptSendsTheWholeFileAndItIsClosedAfterTheCall) {
  auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{500, Error("connection reset"), 500, 200});
  RecordedPauses recorded;
  RetryingHttpClient client(doer, recorded.Options());

  ASSERT_TRUE(client.Do(Upload()).has_value());

  EXPECT_TRUE(file->IsClosed());
  const auto bodies = doer->Bodies();
  ASSERT_EQ(bodies.size(), 4u);
  // Plain == inside EXPECT_TRUE keeps a mismatch from printing two 300 KiB strings.
  for (const auto& b : bodies) EXPECT_TRUE(b == content);
}

// Whatever happens to the file between attempts, a repetition never sends other bytes than the first attempt.
TEST_F(FileBody, AFileChangedBetweenAttemptsIsNotSentAgain) {
  // The first two changes alter the file's size; the third keeps it and replaces one byte. Byte
  // 100 holds 100 * 31 % 251 = 88, an 'X', so writing 'x' really changes the content.
  const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path&)>>> changes = {
      {"appended", [](const auto& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"truncated", [](const auto& p) { std::filesystem::resize_file(p, 10); }},
      {"rewritten in place", [](const auto& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f << "x";
       }}};
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // The previous round altered the file and left its stream closed, so each round writes the
    // content afresh and opens a new stream.
    SetUp();
    auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{503, 200});
    RetryOptions options = RecordedPauses{}.Options();
    // Changing the file inside the pause places the change after the first attempt has read the
    // whole body and before the second begins.
    options.pause = [&, change = change](const Context&, std::chrono::nanoseconds) {
      change(dir / "scan.pdf");
      return false;
    };
    RetryingHttpClient client(doer, options);

    auto result = client.Do(Upload());

    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().Text().find("the file changed while it was being sent"), std::string::npos)
        << result.error().Text();
    // Caught before the second attempt (size or times changed) or while it reads (a change within the time
    // resolution of the file system): either way no second complete body went out.
    const auto bodies = doer->Bodies();
    ASSERT_GE(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0] == content);
    for (std::size_t i = 1; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], "<unreadable>");
    EXPECT_TRUE(file->IsClosed());
  }
}

// Does not declare itself rewindable, so the client has to save the body before the first attempt,
// and the read fails there.
class FailingStream : public ioutils::ByteStream {
 public:
  Result<std::size_t> Read(std::span<char>) override { return Fail("disk on fire"); }
  Status Close() override { return Ok(); }
};

TEST(RetryingHttpClient, AnUnreadableBodyIsNeverSent) {
  auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{200});
  RetryingHttpClient client(doer, RecordedPauses{}.Options());
  Request request = Post("");
  request.SetBodyStream(std::make_shared<FailingStream>(), std::nullopt);

  auto result = client.Do(request);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "Unable to save request body: disk on fire");
  EXPECT_EQ(doer->Attempts(), 0u);
}

// A rewindable body that fails while being sent: the answer cannot be trusted, and a local fault is not
// mended by sending again.
class FailingRewindableStream : public ioutils::ByteStream {
 public:
  Result<std::size_t> Read(std::span<char>) override { return Fail("input/output error"); }
  Status Close() override { return Ok(); }
  bool Rewindable() const override { return true; }
  Status Rewind() override { return Ok(); }
};

// Since the stream claims to be rewindable, it reaches the doer without being saved first. The
// doer fails to read it, records "<unreadable>" and still answers 503, which alone would be
// repeated; the client must report the read error instead and leave the scripted 200 unused.
TEST(RetryingHttpClient, ABodyFailingWhileSentEndsTheCallWithoutRepeating) {
  auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{503, 200});
  RetryingHttpClient client(doer, RecordedPauses{}.Options());
  Request request = Post("");
  request.SetBodyStream(std::make_shared<FailingRewindableStream>(), std::nullopt);

  auto result = client.Do(request);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "Unable to read request body: input/output error");
  EXPECT_EQ(doer->Attempts(), 1u);
}

// The pause is interval * (0.5 + uniform): with 500 ms, a draw of 0 gives 250 ms, 0.5 gives 500 ms
// and 0.999999 just under 750 ms.
TEST(RetryingHttpClient, PausesSpanHalfToOneAndAHalfTimesTheInterval) {
  for (double uniform : {0.0, 0.5, 0.999999}) {
    auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{503});
    RecordedPauses recorded;
    RetryingHttpClient client(doer, recorded.Options(uniform));
    (void)client.Do(Post(""));
    ASSERT_EQ(recorded.pauses.size(), 3u);
    for (auto pause : recorded.pauses) {
      const double ms = std::chrono::duration<double, std::milli>(pause).count();
      EXPECT_NEAR(ms, 250.0 + uniform * 500.0, 0.01) << "uniform " << uniform;
    }
  }
}

// Nine repetitions give nine pauses. Doubling from 500 ms reaches 32000 after seven; the eighth
// would be 64000 and is held at 60000, as is the ninth.
TEST(RetryingHttpClient, IntervalGrowsByTheMultiplierUpToOneMinute) {
  auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{503});
  RecordedPauses recorded;
  RetryOptions options = recorded.Options(0.5);  // the pause equals the interval
  options.retryAttempts = 9;
  options.multiplier = 2.0;
  RetryingHttpClient client(doer, options);

  (void)client.Do(Post(""));

  std::vector<long> ms;
  for (auto p : recorded.pauses) ms.push_back(std::lround(std::chrono::duration<double, std::milli>(p).count()));
  EXPECT_EQ(ms, (std::vector<long>{500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
}

// The clock moves only inside the pauses, to 8 and then 16 minutes. The third attempt still goes
// out after the second pause, but the fourth, which the default count would allow, does not.
TEST(RetryingHttpClient, NoRepetitionStartsAfterFifteenMinutes) {
  auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{503});
  RecordedPauses recorded;
  RetryOptions options = recorded.Options();
  auto clock = std::chrono::steady_clock::time_point{};
  options.clock = [&clock] { return clock; };
  options.pause = [&](const Context&, std::chrono::nanoseconds) {
    clock += 8min;  // two pauses bring the call past its budget
    return false;
  };
  RetryingHttpClient client(doer, options);

  auto result = client.Do(Post(""));

  EXPECT_EQ(doer->Attempts(), 3u);
  EXPECT_EQ(result.error().Text(), "unexpected HTTP response 503");
}

TEST(RetryingHttpClient, CancellingDuringAPauseEndsTheCallAtOnceWithTheLastError) {
  auto doer = std::make_shared<ScriptedDoer>(std::vector<Step>{503});
  RetryOptions options;
  // Even the shortest pause drawn from this is half an hour, so a call that ends within the 30
  // seconds allowed below was ended by the cancellation.
  options.initialInterval = std::chrono::hours(1);  // a real wait that only cancellation can end
  RetryingHttpClient client(doer, options);
  const Context ctx = Context::WithCancel(Context::Background());
  Request request = Post("");
  request.Ctx = ctx;

  auto call = std::async(std::launch::async, [&] { return client.Do(request); });
  // Waiting for the first attempt makes sure there is a 503 to return as the last error when the
  // context is cancelled.
  ASSERT_TRUE(nolvo::testing::WaitFor([&] { return doer->Attempts() == 1; }));
  ctx.Cancel();

  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  auto result = call.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "unexpected HTTP response 503");
  EXPECT_EQ(doer->Attempts(), 1u);
}

// The inner doer cancels the context and then answers 503. ContextAwareHttpClient turns that
// answer into the cancellation error, and the retrying client passes it on without another
// attempt. In the test above no such wrapper is present, so the 503 is what remains.
TEST(RetryingHttpClient, AContextCancelledWhenTheAttemptReturnsYieldsTheCancellationError) {
  const Context ctx = Context::WithCancel(Context::Background());
  class CancellingDoer : public HttpDoer {
   public:
    explicit CancellingDoer(Context c) : ctx(std::move(c)) {}
    Result<Response> Do(Request) override {
      ++attempts;
      ctx.Cancel();
      Response r;
      r.StatusCode = 503;
      return r;
    }
    Context ctx;
    int attempts = 0;
  };
  auto inner = std::make_shared<CancellingDoer>(ctx);
  RetryingHttpClient client(std::make_shared<ContextAwareHttpClient>(inner), RecordedPauses{}.Options());
  Request request = Post("");
  request.Ctx = ctx;

  auto result = client.Do(request);

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), ErrContextCanceled));
  EXPECT_EQ(inner->attempts, 1);
}

// A refused connection is a transport error from curl, so all repetitions are used up. The final
// text must name the method and URL and must not be the one made for a bad status.
TEST(RetryingHttpClient, ARefusedConnectionIsRepeatedAndItsOwnErrorReturned) {
  RecordedPauses recorded;
  auto platform = std::make_shared<CurlHttpClient>();
  RetryingHttpClient client(platform, recorded.Options());
  Request request = Post("{}");
  request.URL = "http://127.0.0.1:" + std::to_string(nolvo::testing::UnusedLoopbackPort()) + "/tasks";

  auto result = client.Do(request);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(recorded.pauses.size(), 3u);  // four attempts
  EXPECT_NE(result.error().Text().find("Post \"" + request.URL + "\""), std::string::npos) << result.error().Text();
  EXPECT_EQ(result.error().Text().find("unexpected HTTP response"), std::string::npos);
}

}  // namespace
}  // namespace nolvo::net
