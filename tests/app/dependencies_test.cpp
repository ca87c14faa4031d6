// How the application reads the client's errors for the agents: which failures are the service's lasting
// refusal (marked with domain::ServiceRefusal) and which may pass. The marked error keeps its text and causes.
#include <gtest/gtest.h>

#include "app/export_calls.h"
#include "app/task_calls.h"
#include "auth/token_retriever.h"
#include "domain/errors.h"
#include "net/error_responses.h"
#include "util/context.h"

namespace nolvo::app {
namespace {

Error Basic(int status, std::string message = "Unsupported file type") {
  return net::ToError(net::BasicErrorResponse{std::move(message), status});
}
Error Detailed(int status) {
  net::DetailedErrorResponse answer;
  answer.Title = "Bad Request";
  answer.Detail = "The task is not waiting for export";
  answer.StatusCode = status;
  return net::ToError(answer);
}
Error Unknown(int status) { return net::ToError(net::UnknownResponseError{status, "https://x/tasks", "POST", "..."}); }

struct Case {
  const char* name;
  Error err;
  bool refused;
};

void ExpectMapping(Error (*map)(const Error&), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error mapped = map(c.err);
    EXPECT_EQ(As<domain::ServiceRefusal>(mapped) != nullptr, c.refused);
    EXPECT_EQ(mapped.Text(), c.err.Text());
    EXPECT_TRUE(Is(mapped, c.err));
  }
}

// Only the service's refusal of the file itself files it away; answers that say nothing about the file do not.
TEST(DependenciesErrorTest, AnUploadIsRefusedOnlyByA4xxAboutTheFile) {
  ExpectMapping(UploadError, {
                                 {"400 with a message", Basic(400), true},
                                 {"413 problem details", Detailed(413), true},
                                 {"415 without a body the client knows", Unknown(415), true},
                                 {"422 wrapped by the client", Error::Wrap("uploading a.pdf", Basic(422)), true},
                                 {"401", Basic(401), false},
                                 {"403", Unknown(403), false},
                                 {"404", Basic(404), false},
                                 {"408", Unknown(408), false},
                                 {"429", Unknown(429), false},
                                 {"500", Unknown(500), false},
                                 {"no answer", Error("connection refused"), false},
                                 {"cancelled", ErrContextCanceled, false},
                                 {"token request answered 400",
                                  Error::WrapWithPayload("An error occurred when requesting an authentication token",
                                                         Basic(400, "invalid_client"), auth::TokenRequestFailure{}),
                                  false},
                             });
}

// The log line names the service's own message when it gave one.
TEST(DependenciesErrorTest, ARefusedUploadCarriesTheServicesMessage) {
  const Error withMessage = UploadError(Error::Wrap("uploading a.pdf", Basic(400, "Unsupported file type")));
  ASSERT_NE(As<domain::ServiceRefusal>(withMessage), nullptr);
  EXPECT_EQ(As<domain::ServiceRefusal>(withMessage)->Message, "Unsupported file type");

  const Error withoutMessage = UploadError(Unknown(415));
  ASSERT_NE(As<domain::ServiceRefusal>(withoutMessage), nullptr);
  EXPECT_EQ(As<domain::ServiceRefusal>(withoutMessage)->Message, Unknown(415).Text());
}

// An export call is repeated unless the service answered in a way it will repeat.
TEST(DependenciesErrorTest, AnExportCallIsRefusedForGoodByAnyAnswerButBusyOrTimedOut) {
  ExpectMapping(ExportError, {
                                 {"message", Basic(409, "Task is not being exported"), true},
                                 {"problem details", Detailed(400), true},
                                 {"unknown 400", Unknown(400), true},
                                 {"unknown 404", Unknown(404), true},
                                 {"unknown 408", Unknown(408), false},
                                 {"unknown 429", Unknown(429), false},
                                 {"unknown 503", Unknown(503), false},
                                 {"no answer", Error("connection reset by peer"), false},
                             });
}

}  // namespace
}  // namespace nolvo::app

namespace nolvo::app {
namespace {

// Answers every request with one body, and keeps whether the request was marked to be sent once.
class OneAnswer final : public net::HttpDoer {
 public:
  explicit OneAnswer(std::string body) : body_(std::move(body)) {}
  Result<net::Response> Do(net::Request request) override {
    repeatable = request.Repeatable;
    net::Response response;
    response.StatusCode = 200;
    response.Body = std::make_shared<ioutils::MemoryStream>(body_);
    return response;
  }
  bool repeatable = true;

 private:
  std::string body_;
};

// The service took the start when it answered; an answer the agent cannot read (here a file name that is not
// UTF-8) still fails the export, which the runner tells by the payload.
TEST(ExportCallsTest, AStartAnswerThatCannotBeReadIsMarkedSoTheExportFails) {
  auto doer = std::make_shared<OneAnswer>("{\"documents\":[{\"files\":[{\"filename\":\"bad\xff\xfe.pdf\"}]}]}");
  ExportCalls calls(std::make_shared<client::TasksClient>("http://service", doer, 0));
  auto spec = calls.StartExport(Context::Background(), domain::EntityId::NewRandom());
  ASSERT_FALSE(spec);
  EXPECT_NE(As<exporters::UnreadableStartAnswer>(spec.error()), nullptr);
  EXPECT_EQ(As<domain::ServiceRefusal>(spec.error()), nullptr);
  EXPECT_EQ(spec.error().Text(), "could not parse task export response");
  EXPECT_FALSE(doer->repeatable) << "a start is sent once";
}

}  // namespace
}  // namespace nolvo::app
