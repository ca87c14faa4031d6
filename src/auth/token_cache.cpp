#include "auth/token_cache.h"

#include <chrono>

namespace nolvo::auth {

TokenCache::TokenCache(std::shared_ptr<TokenRetriever> retriever, NowFunc now)
    : retriever_(std::move(retriever)), now_(now ? std::move(now) : NowFunc(&Time::Now)) {}

bool TokenCache::tokenIsFresh() const {
  return token_.has_value() && now_().Add(std::chrono::seconds(60)) <= token_->ExpiresAt;
}

Result<AccessToken> TokenCache::RetrieveToken(std::string_view clientId, std::string_view clientSecret) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = nextTicket_++;
  turnChanged_.wait(lock, [&] { return serving_ == ticket; });

  // Hands the turn on however this caller leaves, so a failing fetch never blocks the ones behind it.
  struct NextTurn {
    TokenCache& cache;
    std::unique_lock<std::mutex>& lock;
    ~NextTurn() {
      if (!lock.owns_lock()) lock.lock();
      ++cache.serving_;
      lock.unlock();
      cache.turnChanged_.notify_all();
    }
  } nextTurn{*this, lock};

  if (tokenIsFresh()) return *token_;
  lock.unlock();
  auto fetched = retriever_->RetrieveToken(clientId, clientSecret);
  lock.lock();
  if (fetched) token_ = *fetched;
  return fetched;
}

void TokenCache::Forget(std::string_view tokenString) {
  std::lock_guard lock(mu_);
  if (token_ && token_->TokenString == tokenString) token_.reset();
}

}  // namespace nolvo::auth
