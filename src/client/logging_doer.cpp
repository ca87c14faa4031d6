/*
 * Renders each exchange as text: one record before the request is passed on and one after the
 * answer, joined by a number. Showing a body means reading it whole, so the response gets an
 * in-memory copy before the caller sees it. Body text is written only if it parses as JSON,
 * because masking works on parsed members; any other body, an empty one included, becomes a
 * placeholder line.
 */
#include "client/logging_doer.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ioutils/drain_close.h"
#include "net/url.h"

namespace nolvo::client {

namespace {

using Json = nlohmann::json;

bool IsSecretMember(std::string_view key) { return key == "access_token" || key == "client_secret"; }

// Works in place and at any depth: in {"a":[{"client_secret":"x"}]} the walk goes through the
// object and the array and replaces "x". A secret member is overwritten whole, whatever its type,
// so nothing nested in it remains.
void MaskSecrets(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (IsSecretMember(key)) {
        member = kTraceMask;
      } else {
        MaskSecrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) MaskSecrets(item);
  }
}

// Well-formed JSON re-indented with two spaces and its secrets masked; nullopt for anything else.
std::optional<std::string> PrettyJson(const std::string& body) {
  if (body.empty()) return std::nullopt;
  Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  MaskSecrets(parsed);
  // With its default handler dump throws on invalid UTF-8; replacing such bytes keeps tracing from
  // breaking the call.
  return parsed.dump(2, ' ', false, Json::error_handler_t::replace);
}

void AppendHeaders(std::string& out, const net::Headers& headers) {
  for (const auto& [name, value] : headers.Entries()) {
    out += name;
    out += ": ";
    out += name == "Authorization" ? std::string(kTraceMask) : value;
    out += "\r\n";
  }
}

std::string RequestRecord(std::uint32_t n, net::Request& request) {
  // An unparsable URL or unreadable body gives an empty record; the request is still passed on.
  auto url = net::ParseUrl(request.URL);
  if (!url) return {};
  auto body = net::RequestBodyBytes(request);
  if (!body) return {};

  std::string out = fmt::format("[{:04d} -->] {} {} HTTP/1.1\r\nHost: {}\r\n", n, request.Method,
                                url->PathAndQuery, url->HostAndPort);
  AppendHeaders(out, request.Header);
  if (request.Body != nullptr && !request.ContentLength) out += "Transfer-Encoding: chunked\r\n";
  if (request.ContentLength) out += fmt::format("Content-Length: {}\r\n", *request.ContentLength);
  out += "\r\n";
  if (auto pretty = PrettyJson(**body)) {
    out += *pretty;
    out += "\n";
  } else {
    out += "<binary request body>\n";
  }
  out += "\n";
  return out;
}

std::string ResponseRecord(std::uint32_t n, net::Response& response) {
  auto body = ioutils::DrainClose(response.Body);
  if (!body) return {};
  // Draining used up the stream, so the caller needs this copy to read the body.
  response.Body = std::make_shared<ioutils::MemoryStream>(*body);

  std::string out =
      fmt::format("[{:04d} <--] HTTP/1.1 {} {}\r\n", n, response.StatusCode, net::StatusText(response.StatusCode));
  AppendHeaders(out, response.Header);
  out += "\r\n";
  if (auto pretty = PrettyJson(**body)) {
    out += *pretty;
  } else {
    out += "<binary response body>";
  }
  out += "\n\n";
  return out;
}

}  // namespace

void LoggingDoer::safeWrite(std::string_view record) {
  std::lock_guard lock(mu_);
  out_->Write(record);
}

Result<net::Response> LoggingDoer::Do(net::Request request) {
  // fetch_add returns the old value, so the first exchange is number 1, printed as 0001.
  const std::uint32_t n = count_.fetch_add(1) + 1;
  // Has to come before the request is moved away below.
  safeWrite(RequestRecord(n, request));
  auto response = wrappedSender_->Do(std::move(request));
  if (response) safeWrite(ResponseRecord(n, *response));
  return response;
}

}  // namespace nolvo::client
