/*
 * Runs a table of status codes and bodies through ErrorChecker and checks which error type, if
 * any, comes back and with what text. Each row becomes a Response in MakeResponse, passes through
 * CheckForErrors, and has its body read once more before the result is judged. The rows expect
 * success for 2xx, a typed error for a 4xx whose JSON is recognised, and UnknownResponseError
 * otherwise. A separate test covers a body that cannot be read.
 */
#include "net/error_checker.h"

#include <gtest/gtest.h>

#include "ioutils/drain_close.h"
#include "net/error_responses.h"

namespace nolvo::net {
namespace {

enum class Kind { None, Basic, Detailed, Unknown };

struct CheckCase {
  std::string name;
  int status;
  std::string body;
  Kind kind;
  std::string text;  // expected error text ("" for none)
};

Response MakeResponse(int status, std::string body) {
  Response r;
  r.StatusCode = status;
  r.Body = std::make_shared<ioutils::MemoryStream>(std::move(body));
  r.Method = "GET";
  r.URL = "https://api.example.test/tasks?state=x";
  return r;
}

// Builds the text expected of UnknownResponseError. The method and URL must match those set in
// MakeResponse; Unknown(401, "denied") ends in "Response content: denied".
std::string Unknown(int status, const std::string& body) {
  return "received unexpected response code " + std::to_string(status) +
         " for request 'GET https://api.example.test/tasks?state=x'. Response content: " + body;
}

class ErrorCheckerCases : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ErrorCheckerCases, ClassifiesTheAnswer) {
  const CheckCase& c = GetParam();
  Response response = MakeResponse(c.status, c.body);

  auto result = ErrorChecker{}.CheckForErrors(response);

  // The body can be read again from its first byte, whatever the outcome.
  auto again = ioutils::DrainClose(response.Body);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, c.body);

  // A successful result holds no error, so the test has to return before result.error() is reached
  // below.
  if (c.kind == Kind::None) {
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    return;
  }
  ASSERT_FALSE(result.has_value());
  const Error& err = result.error();
  EXPECT_EQ(err.Text(), c.text);
  // Checking all three casts against the kind proves that the error is the expected type and
  // neither of the others.
  EXPECT_EQ(As<BasicErrorResponse>(err) != nullptr, c.kind == Kind::Basic);
  EXPECT_EQ(As<DetailedErrorResponse>(err) != nullptr, c.kind == Kind::Detailed);
  EXPECT_EQ(As<UnknownResponseError>(err) != nullptr, c.kind == Kind::Unknown);
}

// ProblemWithTitleOnly has an empty detail, so its title becomes the text, while in
// ProblemWithDetail the detail wins. StatusAsText is no problem body because its status is a
// string. A message that is a number does not keep a body with a numeric status from being read as
// a problem. On 302 and 500 even a good message stays inside the unknown error's content.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorCheckerCases,
    ::testing::Values(
        CheckCase{"Ok", 200, "{\"tasks\":[]}", Kind::None, ""},
        CheckCase{"NoContent", 204, "", Kind::None, ""},
        CheckCase{"ErrorBodyOnSuccessIsIgnored", 201, "{\"message\":\"x\"}", Kind::None, ""},
        CheckCase{"NotFoundWithMessage", 404, "{\"message\":\"Project not found\",\"code\":7}", Kind::Basic,
                  "Project not found"},
        CheckCase{"ProblemWithTitleOnly", 400,
                  "{\"type\":\"about:blank\",\"title\":\"Bad file\",\"status\":400,\"detail\":\"\"}", Kind::Detailed,
                  "Bad file"},
        CheckCase{"ProblemWithDetail", 422,
                  "{\"title\":\"Bad file\",\"status\":422,\"detail\":\"Too large\",\"errors\":[{\"f\":1}]}",
                  Kind::Detailed, "Too large"},
        CheckCase{"EmptyMessageNoStatus", 400, "{\"message\":\"\"}", Kind::Unknown, Unknown(400, "{\"message\":\"\"}")},
        CheckCase{"StatusAsText", 400, "{\"title\":\"t\",\"status\":\"400\"}", Kind::Unknown,
                  Unknown(400, "{\"title\":\"t\",\"status\":\"400\"}")},
        CheckCase{"MessageOfWrongTypeFallsToProblem", 409, "{\"message\":5,\"status\":409,\"title\":\"Conflict\"}",
                  Kind::Detailed, "Conflict"},
        CheckCase{"NotJson", 401, "denied", Kind::Unknown, Unknown(401, "denied")},
        CheckCase{"JsonArray", 400, "[1,2]", Kind::Unknown, Unknown(400, "[1,2]")},
        CheckCase{"Redirect", 302, "{\"message\":\"moved\"}", Kind::Unknown, Unknown(302, "{\"message\":\"moved\"}")},
        CheckCase{"ServerErrorWithMessage", 500, "{\"message\":\"boom\"}", Kind::Unknown,
                  Unknown(500, "{\"message\":\"boom\"}")}),
    [](const auto& info) { return info.param.name; });

class BrokenBody : public ioutils::ByteStream {
 public:
  Result<std::size_t> Read(std::span<char>) override { return Fail("connection reset by peer"); }
  Status Close() override { return Ok(); }
};

// The status is 200, so this also shows that the body is read before success is declared.
TEST(ErrorChecker, AnUnreadableBodyIsReported) {
  Response response = MakeResponse(200, "");
  response.Body = std::make_shared<BrokenBody>();
  auto result = ErrorChecker{}.CheckForErrors(response);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "Unable to read from HTTP response body: connection reset by peer");
}

}  // namespace
}  // namespace nolvo::net
