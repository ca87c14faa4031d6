// The typed errors for unsuccessful answers of the cloud service. Each travels as the payload of an Error, so
// callers find it with As<BasicErrorResponse>(err) (for instance to show the service's own message), while the
// error's text is the one given below.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nolvo::net {

// {"message": "..."}; the error text is Message.
struct BasicErrorResponse {
  std::string Message;
  int StatusCode = 0;  // the answer's HTTP status
  std::string Error() const { return Message; }
};

// The service's problem-details body; the error text is Detail, or Title when Detail is empty.
struct DetailedErrorResponse {
  std::vector<nlohmann::json> Errors;
  std::string Type;
  std::string Title;
  int Status = 0;
  std::string Instance;
  std::string Detail;
  int StatusCode = 0;  // the answer's HTTP status (Status is the body's own)
  std::string Error() const { return Detail.empty() ? Title : Detail; }
};

// Any other unsuccessful answer.
struct UnknownResponseError {
  int StatusCode = 0;
  std::string URL;
  std::string Method;
  std::string Content;
  std::string Error() const;
};

// The HTTP status of the first unsuccessful answer along the error's cause chain; 0 when there is none.
int HttpStatusOf(const nolvo::Error& err);

// Wraps each record as an Error whose text is the record's Error() and whose payload is the record.
nolvo::Error ToError(BasicErrorResponse e);
nolvo::Error ToError(DetailedErrorResponse e);
nolvo::Error ToError(UnknownResponseError e);

}  // namespace nolvo::net
