// The errors that the agents' loops tell apart, whichever store or client stands behind them: the application
// maps its stores' and client's errors onto these where they differ, so that the loops need neither. Plain
// values; any thread.
#pragma once

#include <string>

#include "util/error.h"

namespace nolvo::domain {

// No file task state record matches the path or task asked for.
inline const Error ErrFileTaskStateNotFound = Error::Sentinel("File task state not found");

// The service answered a request with a refusal that it will repeat, so sending the request again does not help
// (what counts as such depends on the request; the application decides). Travels as the payload of an error
// whose text is the original error's; find it with As<ServiceRefusal>(err).
struct ServiceRefusal {
  std::string Message;  // the service's own message when it gave one, else the error's text
};

// `err` marked as a lasting refusal, its text and causes unchanged.
inline Error RefusedByService(const Error& err, std::string message) {
  return Error::WrapWithPayload("", err, ServiceRefusal{std::move(message)});
}

}  // namespace nolvo::domain
