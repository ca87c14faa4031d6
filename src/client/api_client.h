// Assembles the request pipeline for one signed-in context and hands out the two API halves. Build one per
// context (a new sign-in builds a new one); share it between all callers.
//
// From the outside in, an API call passes: ResponseCheckingDoer (typed errors) -> AuthorisingDoer (bearer
// token from this client's TokenCache) -> RetryingHttpClient (3 repetitions, pauses of 250-750 ms) ->
// ContextAwareHttpClient -> UserAgentHttpClient -> [LoggingDoer, only with a trace sink] -> the platform
// client. Token requests enter at the RetryingHttpClient and carry no "Authorization" header.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/token_retriever.h"
#include "client/logging_doer.h"
#include "client/projects_client.h"
#include "client/tasks_client.h"
#include "net/http.h"
#include "net/retrying_http_client.h"
#include "util/clock.h"

namespace nolvo::client {

struct ApiClient {
  std::shared_ptr<TasksClient> Tasks;
  std::shared_ptr<ProjectsClient> Projects;
};

// Knobs for tests; the defaults are the agent's values.
struct ApiClientOptions {
  net::RetryOptions retry;  // retryAttempts 3, multiplier 1.0
  Clock clock;              // of token lifetimes
};

// `innermost` is the platform client (net::CurlHttpClient, 120-second time-out); `baseUrl` is the context's API
// URL, used unchanged; `traceSink` may be null (the application passes none); `version` such as "v1.2.18".
ApiClient NewApiClient(std::shared_ptr<net::HttpDoer> innermost, std::string baseUrl, std::string clientId,
                       std::string clientSecret, int workflowVersion, std::shared_ptr<TraceSink> traceSink,
                       std::string_view version, ApiClientOptions options = {});

}  // namespace nolvo::client
