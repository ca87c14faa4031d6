/*
 * Reads the whole response body into memory, leaves a fresh stream in its place, and turns a
 * status of 300 or above into an error value. A 4xx body is tried as a basic record, then as a
 * detailed one; what fits neither becomes the unknown-response error with the raw text.
 */
#include "net/error_checker.h"

#include <cstdint>
#include <optional>

#include "ioutils/drain_close.h"
#include "net/error_responses.h"
#include "net/json_members.h"

namespace nolvo::net {

namespace {

using Json = nlohmann::json;

std::optional<BasicErrorResponse> ParseBasic(const Json& body) {
  BasicErrorResponse e;
  if (!IsRecord(body) || !ReadStringMember(body, "message", e.Message)) return std::nullopt;
  return e;
}

std::optional<DetailedErrorResponse> ParseDetailed(const Json& body) {
  DetailedErrorResponse e;
  std::int64_t status = 0;
  const bool read = IsRecord(body) && ReadStringMember(body, "type", e.Type) &&
                    ReadStringMember(body, "title", e.Title) && ReadIntMember(body, "status", status) &&
                    ReadStringMember(body, "instance", e.Instance) && ReadStringMember(body, "detail", e.Detail) &&
                    ReadArrayMember(body, "errors", [&](const Json& item) {
                      if (!IsRecord(item)) return false;
                      e.Errors.push_back(item);
                      return true;
                    });
  // Held in 64 bits, a status such as 3000000000 is caught here before the cast to int could
  // change it.
  if (!read || status < INT32_MIN || status > INT32_MAX) return std::nullopt;
  e.Status = static_cast<int>(status);
  return e;
}

}  // namespace

Status ErrorChecker::CheckForErrors(Response& response) const {
  auto bytes = ioutils::DrainClose(response.Body);
  if (!bytes) return std::unexpected(Error::Wrap("Unable to read from HTTP response body", bytes.error()));
  response.Body = std::make_shared<ioutils::MemoryStream>(*bytes);
  const std::string& body = **bytes;

  if (response.StatusCode < 300) return Ok();

  if (response.StatusCode >= 400 && response.StatusCode <= 499) {
    // Malformed or empty text yields a discarded value instead of an exception and falls through
    // to the unknown error.
    const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) {
      // A non-empty message wins even if the detailed members are present too; an empty one moves
      // on to the detailed form.
      if (auto basic = ParseBasic(parsed); basic && !basic->Message.empty()) {
        basic->StatusCode = response.StatusCode;
        return Fail(ToError(*basic));
      }
      if (auto detailed = ParseDetailed(parsed); detailed && detailed->Status != 0) {
        detailed->StatusCode = response.StatusCode;
        return Fail(ToError(*detailed));
      }
    }
  }
  return Fail(ToError(UnknownResponseError{
      .StatusCode = response.StatusCode, .URL = response.URL, .Method = response.Method, .Content = body}));
}

}  // namespace nolvo::net
