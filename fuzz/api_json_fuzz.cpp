// The service's answers as the API clients read them: the body of one answer, with a status picked by the first
// byte, goes through the same response checking as in the program and then to one of the readers (task lists,
// the created task, the export instructions, the projects, the access token). Nothing may throw or crash.
#include <array>

#include "auth/http_token_retriever.h"
#include "client/projects_client.h"
#include "client/response_checking_doer.h"
#include "client/tasks_client.h"
#include "fuzz_input.h"
#include "ioutils/byte_stream.h"
#include "net/error_checker.h"

namespace {

using namespace nolvo;

class CannedAnswer final : public net::HttpDoer {
 public:
  CannedAnswer(int status, std::string body) : status_(status), body_(std::move(body)) {}
  Result<net::Response> Do(net::Request request) override {
    net::Response response;
    response.StatusCode = status_;
    response.Header.Set("Content-Type", "application/json");
    // As the platform client does: a successful answer read as it arrives goes to the request's sink, here in two
    // pieces cut where the body's length says.
    if (request.ResponseSink != nullptr && status_ >= 200 && status_ < 300) {
      const std::size_t cut = body_.size() / 2;
      if (auto reset = request.ResponseSink->Reset(); !reset) return Fail(reset.error());
      if (auto wrote = request.ResponseSink->Write(std::string_view(body_).substr(0, cut)); !wrote) {
        return Fail(wrote.error());
      }
      if (auto wrote = request.ResponseSink->Write(std::string_view(body_).substr(cut)); !wrote) {
        return Fail(wrote.error());
      }
      response.Body = std::make_shared<ioutils::MemoryStream>(std::string());
    } else {
      response.Body = std::make_shared<ioutils::MemoryStream>(body_);
    }
    response.Method = request.Method;
    response.URL = request.URL;
    return response;
  }

 private:
  int status_;
  std::string body_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::array<int, 8> kStatuses = {200, 200, 200, 201, 400, 404, 422, 500};
  const int status = kStatuses[data[0] % kStatuses.size()];
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  auto checker = std::make_shared<net::ErrorChecker>();
  auto sender =
      std::make_shared<client::ResponseCheckingDoer>(checker, std::make_shared<CannedAnswer>(status, std::move(body)));
  const Context ctx = Context::Background();
  const client::TasksClient tasks("http://api.test", sender, 0);
  switch (data[1] % 6) {
    case 0: (void)tasks.List(ctx); break;
    case 1: (void)tasks.ListForExport(ctx); break;
    case 2: (void)tasks.StartExport(ctx, domain::EntityId::NewRandom()); break;
    case 3: {
      auto content = std::make_shared<ioutils::MemoryStream>(std::string("%PDF-1.7"));
      (void)tasks.Create(ctx, content, client::UploadFileInfo{.Path = "/in/a.pdf", .Name = "a.pdf"}, "p");
      break;
    }
    case 4: (void)client::ProjectsClient("http://api.test", sender).List(ctx); break;
    default: {
      auth::HttpTokenRetriever tokens("http://api.test", std::make_shared<CannedAnswer>(status, std::string(
                                                             reinterpret_cast<const char*>(data) + 2, size - 2)),
                                      checker);
      (void)tokens.RetrieveToken(ctx, "id", "secret");
      break;
    }
  }
  return 0;
}
