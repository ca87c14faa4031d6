/*
 * Fills in request bodies, reads them back as bytes and names status codes. A body is a stream
 * that reading uses up, so code that needs the bytes before sending goes through RequestBodyBytes,
 * which leaves a fresh reader behind.
 */
#include "net/http.h"

#include "ioutils/drain_close.h"

namespace nolvo::net {

void Request::SetBody(std::string bytes) {
  // The size is taken before the next line moves the bytes away.
  ContentLength = static_cast<std::int64_t>(bytes.size());
  Body = std::make_shared<ioutils::MemoryStream>(std::move(bytes));
}

void Request::SetBodyStream(std::shared_ptr<ioutils::ByteStream> stream, std::optional<std::int64_t> length) {
  Body = std::move(stream);
  ContentLength = length;
}

Result<ioutils::SharedBytes> RequestBodyBytes(Request& request) {
  if (request.Body == nullptr) return std::make_shared<const std::string>();
  auto bytes = ioutils::DrainClose(request.Body);
  // On failure the request keeps the stream that was being drained, so it should not be sent
  // afterwards.
  if (!bytes) return bytes;
  // Only this request gets the new reader; copies made earlier still share the drained stream.
  request.Body = std::make_shared<ioutils::MemoryStream>(*bytes);
  return bytes;
}

std::string_view StatusText(int statusCode) {
  switch (statusCode) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace nolvo::net
