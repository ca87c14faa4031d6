// Turning an unsuccessful response into one of the typed service errors. The checker reads the whole body and
// puts an in-memory reader over it back, so the caller can still read the body from its first byte.
#pragma once

#include "net/http.h"
#include "util/error.h"

namespace nolvo::net {

class ResponseChecker {
 public:
  virtual ~ResponseChecker() = default;
  virtual Status CheckForErrors(Response& response) const = 0;
};

// Below 300: no error. A 4xx with a JSON body: BasicErrorResponse when "message" is set, else
// DetailedErrorResponse when "status" is set. Everything else: UnknownResponseError.
class ErrorChecker final : public ResponseChecker {
 public:
  Status CheckForErrors(Response& response) const override;
};

}  // namespace nolvo::net
