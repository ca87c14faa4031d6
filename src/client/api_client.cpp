/*
 * Wraps the layers from the platform client outwards, so the layer built last sees a request
 * first. The retrying layer is where two paths meet: API calls reach it through the authorising
 * layer, token requests enter it directly, so fetching a token never asks for a token itself.
 * Tasks and projects share one sender and with it one token cache.
 */
#include "client/api_client.h"

#include "auth/http_token_retriever.h"
#include "auth/token_cache.h"
#include "client/authorising_doer.h"
#include "client/response_checking_doer.h"
#include "net/context_aware_http_client.h"
#include "net/error_checker.h"
#include "net/user_agent_http_client.h"

namespace nolvo::client {

ApiClient NewApiClient(std::shared_ptr<net::HttpDoer> innermost, std::string baseUrl, std::string clientId,
                       std::string clientSecret, int workflowVersion, std::shared_ptr<TraceSink> traceSink,
                       std::string_view version, ApiClientOptions options) {
  std::shared_ptr<net::HttpDoer> doer = std::move(innermost);
  // Sits inside the retrying layer, so a repeated request is traced again under a number of its
  // own.
  if (traceSink) doer = std::make_shared<LoggingDoer>(std::move(doer), std::move(traceSink));
  doer = std::make_shared<net::UserAgentHttpClient>(std::move(doer), net::AgentUserAgent(version));
  doer = std::make_shared<net::ContextAwareHttpClient>(std::move(doer));
  auto retrying = std::make_shared<net::RetryingHttpClient>(std::move(doer), std::move(options.retry));

  auto checker = std::make_shared<const net::ErrorChecker>();
  // The retriever computes the expiry instant and the cache compares against it, so both must get
  // the same clock.
  auto tokens = std::make_shared<auth::TokenCache>(
      std::make_shared<auth::HttpTokenRetriever>(baseUrl, retrying, checker, options.clock), options.clock);
  auto authorising =
      std::make_shared<AuthorisingDoer>(std::move(tokens), retrying, std::move(clientId), std::move(clientSecret));
  auto sender = std::make_shared<ResponseCheckingDoer>(checker, std::move(authorising));

  return ApiClient{
      .Tasks = std::make_shared<TasksClient>(baseUrl, sender, workflowVersion),
      .Projects = std::make_shared<ProjectsClient>(baseUrl, sender),
  };
}

}  // namespace nolvo::client
