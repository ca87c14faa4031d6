// Keeps the current access token of one API client and serialises token look-ups: callers are served one at
// a time in the order they arrived, each receives the answer to its own request, and at most one token
// request is in flight. When many calls start with an empty cache, only the first fetches a token; the others
// are answered from the cache as soon as it is filled. A token is replaced during the last minute of its
// validity. A caller whose context is cancelled gives up at once, whether it waits for its turn or for its own
// request, which then ends too (its only waiter is gone); the callers behind it are not held up. The cache does
// not look at the credentials when it answers from the cache: one cache belongs to
// one API client, which always passes the same credentials. Any thread may call it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "auth/token_retriever.h"
#include "util/clock.h"

namespace nolvo::auth {

class TokenCache final : public TokenRetriever {
 public:
  explicit TokenCache(std::shared_ptr<TokenRetriever> retriever, Clock clock = {});

  Result<AccessToken> RetrieveToken(const Context& ctx, std::string_view clientId,
                                    std::string_view clientSecret) override;
  // Drops the cached token if it is `tokenString` (a newer one fetched meanwhile stays).
  void Forget(std::string_view tokenString) override;

 private:
  bool tokenIsFresh() const;  // requires mu_
  void passTurn();            // requires mu_

  std::shared_ptr<TokenRetriever> retriever_;
  Clock clock_;

  // Callers take a ticket and wait for their turn; the one being served may fetch without holding mu_.
  std::mutex mu_;
  std::condition_variable turnChanged_;
  std::uint64_t nextTicket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;  // tickets whose callers gave up before their turn
  std::optional<AccessToken> token_;
};

}  // namespace nolvo::auth
