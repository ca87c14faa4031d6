// The layer that makes a cancelled call end with the cancellation error, whatever the layers below returned.
#pragma once

#include <memory>

#include "net/http.h"

namespace nolvo::net {

class ContextAwareHttpClient final : public HttpDoer {
 public:
  explicit ContextAwareHttpClient(std::shared_ptr<HttpDoer> httpDoer) : httpDoer_(std::move(httpDoer)) {}
  Result<Response> Do(Request request) override;

 private:
  std::shared_ptr<HttpDoer> httpDoer_;
};

}  // namespace nolvo::net
