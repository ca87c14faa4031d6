// Whether the user is signed in, and signing in with a key retrieval code: the redeemed client id, secret
// and API URL are written into the current sign-in context, which keeps the user signed in across restarts.
// Called at start-up and from the user interface's bridge calls; it holds no state of its own (the contexts
// store serialises access to the contexts and their file).
#pragma once

#include <memory>
#include <string_view>

#include "client/security_code_redeemer.h"
#include "domain/records.h"
#include "logging/logger.h"
#include "persistence/api_contexts_store.h"

namespace nolvo::client {

class AuthService {
 public:
  // `credentialsStore` outlives the service.
  AuthService(persistence::APIContextsStore& credentialsStore, logging::Logger logger,
              std::unique_ptr<const client::SecurityCodeRedeemer> codeRedeemer)
      : credentialsStore_(credentialsStore), logger_(std::move(logger)), codeRedeemer_(std::move(codeRedeemer)) {}

  // Redeems `code` and stores the result in the current context (its name and workflow version stay). Errors:
  // those of the redemption (the service's own message for a rejected code) and of the contexts store.
  Status RedeemCode(std::string_view code);

  // True when the current context has a client id and a client secret.
  bool IsLoggedIn();

  // A copy of the current context; "The user is not logged in. There is no current context." when the store
  // has none.
  Result<domain::APIContext> CurrentContext();

 private:
  persistence::APIContextsStore& credentialsStore_;
  logging::Logger logger_;
  std::unique_ptr<const client::SecurityCodeRedeemer> codeRedeemer_;
};

}  // namespace nolvo::client
