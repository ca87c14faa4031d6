#include "net/retrying_http_client.h"

#include <optional>
#include <random>

#include "ioutils/drain_close.h"

namespace nolvo::net {

namespace {

double DefaultUniform() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Why an answer is repeated: a transport error as it came, a 408 or 5xx as "unexpected HTTP response".
std::optional<Error> RetryReason(const Result<Response>& result) {
  if (!result) return result.error();
  const int status = result->StatusCode;
  if (status >= 500 || status == 408) return Error(fmt::format("unexpected HTTP response {}", status));
  return std::nullopt;
}

// Passes the body through and keeps its first read error: a local fault that another attempt would not mend.
class WatchedBody final : public ioutils::ByteStream {
 public:
  explicit WatchedBody(std::shared_ptr<ioutils::ByteStream> body) : body_(std::move(body)) {}
  Result<std::size_t> Read(std::span<char> buffer) override {
    auto n = body_->Read(buffer);
    if (!n && !error) error = n.error();
    return n;
  }
  // The layer closes the body itself when the call ends; an attempt must not close it for the next one.
  Status Close() override { return Ok(); }
  bool Rewindable() const override { return true; }
  Status Rewind() override { return body_->Rewind(); }

  std::optional<Error> error;

 private:
  std::shared_ptr<ioutils::ByteStream> body_;
};

// The same for the response sink: a disk that is full stays full for the next attempt.
class WatchedSink final : public ioutils::ByteSink {
 public:
  explicit WatchedSink(std::shared_ptr<ioutils::ByteSink> sink) : sink_(std::move(sink)) {}
  Status Write(std::string_view bytes) override { return Watch(sink_->Write(bytes)); }
  Status Reset() override { return Watch(sink_->Reset()); }

  std::optional<Error> error;

 private:
  Status Watch(Status status) {
    if (!status && !error) error = status.error();
    return status;
  }
  std::shared_ptr<ioutils::ByteSink> sink_;
};

}  // namespace

RetryingHttpClient::RetryingHttpClient(std::shared_ptr<HttpDoer> wrapped, int retryAttempts, double multiplier)
    : RetryingHttpClient(std::move(wrapped), RetryOptions{.retryAttempts = retryAttempts, .multiplier = multiplier}) {}

RetryingHttpClient::RetryingHttpClient(std::shared_ptr<HttpDoer> wrapped, RetryOptions options)
    : wrapped_(std::move(wrapped)), options_(std::move(options)) {
  if (!options_.uniform) options_.uniform = DefaultUniform;
  if (!options_.pause) options_.pause = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
}

Result<Response> RetryingHttpClient::Do(Request request) {
  std::shared_ptr<ioutils::ByteStream> original = request.Body;
  if (original != nullptr && !original->Rewindable()) {
    auto bytes = ioutils::DrainClose(original);
    if (!bytes) return std::unexpected(Error::Wrap("Unable to save request body", bytes.error()));
    original = std::make_shared<ioutils::MemoryStream>(std::move(*bytes));
  }
  std::shared_ptr<WatchedBody> body;
  if (original != nullptr) {
    body = std::make_shared<WatchedBody>(original);
    request.Body = body;
  }
  std::shared_ptr<WatchedSink> sink;
  if (request.ResponseSink != nullptr) {
    sink = std::make_shared<WatchedSink>(request.ResponseSink);
    request.ResponseSink = sink;
  }
  // The body's file stays open across the attempts and no longer than the call.
  struct CloseBody {
    ioutils::ByteStream* stream;
    ~CloseBody() {
      if (stream != nullptr) IgnoreError(stream->Close(), "a file that was only read loses nothing when closing it fails");
    }
  } closeBody{original.get()};

  const Context ctx = request.Ctx;
  const auto started = options_.clock.Steady();
  using Seconds = std::chrono::duration<double>;
  Seconds interval = options_.initialInterval;
  const Seconds maxInterval = options_.maxInterval;
  int repetitions = 0;

  while (true) {
    auto result = wrapped_->Do(request);
    // An answer to a body that could not be read whole is not an answer to the request.
    if (body != nullptr && body->error)
      return std::unexpected(Error::Wrap("Unable to read request body", *body->error));
    if (sink != nullptr && sink->error) {
      return std::unexpected(Error::Wrap("Unable to write response body", *sink->error));
    }
    std::optional<Error> reason = RetryReason(result);
    if (!reason) return result;

    if (!request.Repeatable || ctx.Cancelled() || repetitions >= options_.retryAttempts ||
        options_.clock.Steady() - started > options_.maxElapsed) {
      return Fail(*reason);
    }
    const Seconds delta = interval * options_.randomisationFactor;
    const Seconds pause = interval - delta + options_.uniform() * (2 * delta);
    if (interval >= maxInterval / options_.multiplier) {
      interval = maxInterval;
    } else {
      interval *= options_.multiplier;
    }
    if (options_.pause(ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(pause))) return Fail(*reason);
    if (body != nullptr) {
      if (auto rewound = body->Rewind(); !rewound) {
        return std::unexpected(Error::Wrap("Unable to send request body again", rewound.error()));
      }
    }
    ++repetitions;
  }
}

}  // namespace nolvo::net
