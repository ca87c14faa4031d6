// The projects endpoint: the projects visible to the signed-in client, each with its triggers and exporters of
// the file-system kind. Stateless; any thread may call it. Nothing is logged; errors go back to the caller.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/records.h"
#include "net/http.h"

namespace nolvo::client {

class ProjectsClient {
 public:
  // `requestSender` is the full API pipeline (NewApiClient builds it); `baseUrl` is used unchanged.
  ProjectsClient(std::string baseUrl, std::shared_ptr<net::HttpDoer> requestSender)
      : baseUrl_(std::move(baseUrl)), requestSender_(std::move(requestSender)) {}

  // GET <base>/projects. Projects keep the service's order; Triggers and Exporters hold only the items of the
  // type "file-system" (empty lists, never null, when there are none). Errors: "could not parse List Projects
  // response", the identifier error of an unreadable id, and every error of the pipeline.
  Result<std::vector<domain::Project>> List(const Context& ctx) const;

 private:
  std::string baseUrl_;
  std::shared_ptr<net::HttpDoer> requestSender_;
};

}  // namespace nolvo::client
