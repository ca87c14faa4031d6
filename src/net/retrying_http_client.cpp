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

}  // namespace

RetryingHttpClient::RetryingHttpClient(std::shared_ptr<HttpDoer> wrapped, int retryAttempts, double multiplier)
    : RetryingHttpClient(std::move(wrapped), RetryOptions{.retryAttempts = retryAttempts, .multiplier = multiplier}) {}

RetryingHttpClient::RetryingHttpClient(std::shared_ptr<HttpDoer> wrapped, RetryOptions options)
    : wrapped_(std::move(wrapped)), options_(std::move(options)) {
  if (!options_.uniform) options_.uniform = DefaultUniform;
  if (!options_.pause) options_.pause = [](const Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); };
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

Result<Response> RetryingHttpClient::Do(Request request) {
  ioutils::SharedBytes savedBody;
  if (request.Body != nullptr) {
    auto bytes = ioutils::DrainClose(request.Body);
    if (!bytes) return std::unexpected(Error::Wrap("Unable to save request body", bytes.error()));
    savedBody = std::move(*bytes);
    request.Body.reset();
  }

  const Context ctx = request.Ctx;
  const auto started = options_.now();
  using Seconds = std::chrono::duration<double>;
  Seconds interval = options_.initialInterval;
  const Seconds maxInterval = options_.maxInterval;
  int repetitions = 0;

  while (true) {
    Request attempt = request;
    if (savedBody) attempt.Body = std::make_shared<ioutils::MemoryStream>(savedBody);
    auto result = wrapped_->Do(std::move(attempt));
    std::optional<Error> reason = RetryReason(result);
    if (!reason) return result;

    if (ctx.Cancelled() || repetitions >= options_.retryAttempts ||
        options_.now() - started > options_.maxElapsed) {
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
    ++repetitions;
  }
}

}  // namespace nolvo::net
