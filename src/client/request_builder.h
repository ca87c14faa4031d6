// Building one API request step by step; an error in building (an unparsable URL) is kept and returned by
// issue() instead of sending anything. Internal to the API clients of this package.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/http.h"

namespace nolvo::client {

class RequestBuilder {
 public:
  // Every call passes its caller's cancellation context.
  RequestBuilder(const Context& ctx, std::string method, std::string url);

  // A body whose length is announced.
  RequestBuilder& withBody(std::string bytes);
  // A streamed body sent with chunked transfer coding; it is closed unread if the request is never sent.
  RequestBuilder& withStreamBody(std::shared_ptr<ioutils::ByteStream> stream);
  // A successful answer's body is written into `sink` as it arrives instead of being kept in memory.
  RequestBuilder& withResponseSink(std::shared_ptr<ioutils::ByteSink> sink);
  // A successful answer is read by `reader` as it arrives (a long list), within the time-out of a plain request,
  // and may come compressed.
  RequestBuilder& withAnswerReader(std::shared_ptr<ioutils::ByteSink> reader);
  RequestBuilder& withHeaders(std::initializer_list<std::pair<std::string_view, std::string>> headers);
  // The request is sent once, never repeated by the pipeline (see net::Request::Repeatable).
  RequestBuilder& sentOnce() {
    request_.Repeatable = false;
    return *this;
  }

  Result<net::Response> issue(net::HttpDoer& doer);

 private:
  net::Request request_;
  std::optional<Error> err_;
};

// Reads a successful answer's whole body; the body is drained and closed in every case.
Result<std::string> ReadAnswerBody(Result<net::Response> response);

}  // namespace nolvo::client
