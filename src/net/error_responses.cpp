/*
 * Turns the three error records into Error values and reads the HTTP status back out of such an
 * Error. The record travels as payload, so HttpStatusOf needs no parsing of the text.
 */
#include "net/error_responses.h"

#include <fmt/format.h>

namespace nolvo::net {

std::string UnknownResponseError::Error() const {
  return fmt::format("received unexpected response code {} for request '{} {}'. Response content: {}", StatusCode,
                     Method, URL, Content);
}

nolvo::Error ToError(BasicErrorResponse e) {
  // The text is built first because the next line moves the record's strings away.
  std::string text = e.Error();
  return nolvo::Error::WithPayload(std::move(text), std::move(e));
}

nolvo::Error ToError(DetailedErrorResponse e) {
  std::string text = e.Error();
  return nolvo::Error::WithPayload(std::move(text), std::move(e));
}

nolvo::Error ToError(UnknownResponseError e) {
  std::string text = e.Error();
  return nolvo::Error::WithPayload(std::move(text), std::move(e));
}

int HttpStatusOf(const nolvo::Error& err) {
  if (const auto* basic = As<BasicErrorResponse>(err)) return basic->StatusCode;
  if (const auto* detailed = As<DetailedErrorResponse>(err)) return detailed->StatusCode;
  if (const auto* unknown = As<UnknownResponseError>(err)) return unknown->StatusCode;
  // 0 tells the caller that no answer's status is attached, as with a plain transport error.
  return 0;
}

}  // namespace nolvo::net
