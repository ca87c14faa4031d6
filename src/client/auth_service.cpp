/*
 * Each call goes to the contexts store anew. The store is touched only after a successful
 * redemption, so a rejected code leaves the present sign-in as it was.
 */
#include "client/auth_service.h"

#include <fmt/format.h>

namespace nolvo::client {

Status AuthService::RedeemCode(std::string_view code) {
  // Runs under the background context, so no caller's cancellation ends a redemption.
  auto redeemed = codeRedeemer_->RedeemCode(Context::Background(), code);
  if (!redeemed) return Fail(redeemed.error());
  return credentialsStore_.UpdateCurrentContext([&](domain::APIContext& context) {
    context.URL = redeemed->URL;
    context.ClientID = redeemed->ID;
    context.ClientSecret = redeemed->Secret;
  });
}

bool AuthService::IsLoggedIn() {
  auto current = credentialsStore_.GetCurrentContext();
  if (!current) return false;
  const domain::APIContext context = **current;
  if (context.ClientID.empty() || context.ClientSecret.empty()) return false;
  // Name and URL only: the client id and secret stay out of the log.
  logger_.Debug(fmt::format("User is logged in, using context '{}' ({})", context.Name, context.URL));
  return true;
}

Result<domain::APIContext> AuthService::CurrentContext() {
  auto current = credentialsStore_.GetCurrentContext();
  if (!current) return Fail("The user is not logged in. There is no current context.");
  return **current;
}

}  // namespace nolvo::client
