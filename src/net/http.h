// The one operation every element of the cloud client offers: HttpDoer::Do takes a request and returns a
// response or an error. The platform client (CurlHttpClient) and every layer (user agent, retries, tokens,
// response checks, tracing) implement it, each holding the next one, so a whole chain is one HttpDoer.
// A chain never changes after it is built and is called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ioutils/byte_stream.h"
#include "net/headers.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::net {

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  // No body at all when null. The stream is consumed by sending; copies of a request share it.
  std::shared_ptr<ioutils::ByteStream> Body;
  // The announced length; without one the body goes out with chunked transfer coding.
  std::optional<std::int64_t> ContentLength;
  // When set, a successful (2xx) response body is written here as it arrives instead of being kept in memory;
  // the response then carries an empty body. Other answers keep their body for the error checks.
  std::shared_ptr<ioutils::ByteSink> ResponseSink;
  // Whether the answer streamed into ResponseSink is a download (a file of any size, which may take as long as
  // it keeps moving) rather than an answer read as it arrives, which has the time-out of any plain request.
  bool SinkIsDownload = true;
  // Whether the service may send the answer compressed (gzip); it arrives decoded.
  bool AcceptsCompressedAnswer = false;
  // Cancelling it aborts the transfer and any pause between attempts.
  Context Ctx = Context::Background();
  // Whether the retrying layer may send the request again after a failed attempt. False for a request that the
  // service acts on only once (an export's start or report): after an attempt whose answer was lost, a second
  // one meets the service's refusal, which would hide that the first was taken; the caller, which keeps count
  // of what it sent, repeats it itself. Such a request is also given a moment to finish after a cancellation
  // (CurlHttpClientOptions::sentOnceGrace), and its answer, when it came, is returned all the same.
  bool Repeatable = true;

  // An in-memory body whose length is announced.
  void SetBody(std::string bytes);
  // A streamed body (for example an open file), with its length when known.
  void SetBodyStream(std::shared_ptr<ioutils::ByteStream> stream, std::optional<std::int64_t> length);
};

struct Response {
  int StatusCode = 0;
  Headers Header;
  // Never null when it comes from the platform client; read it with ioutils::DrainClose.
  std::shared_ptr<ioutils::ByteStream> Body;
  // Method and URL of the request that produced this response (for error texts).
  std::string Method;
  std::string URL;
};

class HttpDoer {
 public:
  virtual ~HttpDoer() = default;
  virtual Result<Response> Do(Request request) = 0;
};

// Takes the request's whole body out (DrainClose), puts an in-memory reader over the same bytes back, and
// returns the bytes; a request without a body yields empty bytes and keeps having none.
Result<ioutils::SharedBytes> RequestBodyBytes(Request& request);

// The reason phrase of a status code ("OK", "Not Found"), or "" for codes without one.
std::string_view StatusText(int statusCode);

}  // namespace nolvo::net
