#include "auth/token_cache.h"

#include <chrono>

namespace nolvo::auth {

TokenCache::TokenCache(std::shared_ptr<TokenRetriever> retriever, Clock clock)
    : retriever_(std::move(retriever)), clock_(std::move(clock)) {}

bool TokenCache::tokenIsFresh() const {
  return token_.has_value() && clock_.Now().Add(std::chrono::seconds(60)) <= token_->ExpiresAt;
}

void TokenCache::passTurn() {
  ++serving_;
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

Result<AccessToken> TokenCache::RetrieveToken(const Context& ctx, std::string_view clientId,
                                              std::string_view clientSecret) {
  // Registered before mu_ is taken: on an already cancelled context the callback runs at once, here.
  const auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    turnChanged_.notify_all();
  });
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = nextTicket_++;
  turnChanged_.wait(lock, [&] { return serving_ == ticket || ctx.Cancelled(); });
  if (serving_ != ticket) {
    abandoned_.insert(ticket);
    return Fail(ctx.Err());
  }

  // Hands the turn on however this caller leaves, so a failing fetch never blocks the ones behind it.
  struct NextTurn {
    TokenCache& cache;
    std::unique_lock<std::mutex>& lock;
    ~NextTurn() {
      if (!lock.owns_lock()) lock.lock();
      cache.passTurn();
      lock.unlock();
      cache.turnChanged_.notify_all();
    }
  } nextTurn{*this, lock};

  if (tokenIsFresh()) return *token_;
  if (ctx.Cancelled()) return Fail(ctx.Err());
  lock.unlock();
  auto fetched = retriever_->RetrieveToken(ctx, clientId, clientSecret);
  lock.lock();
  if (fetched) token_ = *fetched;
  return fetched;
}

void TokenCache::Forget(std::string_view tokenString) {
  std::lock_guard lock(mu_);
  if (token_ && token_->TokenString == tokenString) token_.reset();
}

}  // namespace nolvo::auth
