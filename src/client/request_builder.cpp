#include "client/request_builder.h"

#include "ioutils/drain_close.h"
#include "net/url.h"

namespace nolvo::client {

RequestBuilder::RequestBuilder(const Context& ctx, std::string method, std::string url) {
  request_.Ctx = ctx;
  request_.Method = std::move(method);
  request_.URL = std::move(url);
  // Parsing is only a check here; the URL is sent as it was given.
  if (auto parsed = net::ParseUrl(request_.URL); !parsed) err_ = parsed.error();
}

RequestBuilder& RequestBuilder::withBody(std::string bytes) {
  request_.SetBody(std::move(bytes));
  return *this;
}

RequestBuilder& RequestBuilder::withStreamBody(std::shared_ptr<ioutils::ByteStream> stream) {
  request_.SetBodyStream(std::move(stream), std::nullopt);
  return *this;
}

RequestBuilder& RequestBuilder::withResponseSink(std::shared_ptr<ioutils::ByteSink> sink) {
  request_.ResponseSink = std::move(sink);
  return *this;
}

RequestBuilder& RequestBuilder::withAnswerReader(std::shared_ptr<ioutils::ByteSink> reader) {
  request_.ResponseSink = std::move(reader);
  request_.SinkIsDownload = false;
  request_.AcceptsCompressedAnswer = true;
  return *this;
}

RequestBuilder& RequestBuilder::withHeaders(std::initializer_list<std::pair<std::string_view, std::string>> headers) {
  // Headers no longer matter after a failed URL check, but the body setters still take their
  // stream so that issue() can close it.
  if (err_) return *this;
  for (const auto& [name, value] : headers) request_.Header.Set(name, value);
  return *this;
}

Result<net::Response> RequestBuilder::issue(net::HttpDoer& doer) {
  if (err_) {
    (void)ioutils::TryClose(request_.Body);
    return Fail(*err_);
  }
  return doer.Do(std::move(request_));
}

Result<std::string> ReadAnswerBody(Result<net::Response> response) {
  if (!response) return Fail(response.error());
  auto bytes = ioutils::DrainClose(response->Body);
  if (!bytes) {
    (void)ioutils::TryClose(response->Body);
    return Fail(bytes.error());
  }
  return std::string(**bytes);
}

}  // namespace nolvo::client
