// Client-credentials access tokens for the one client the simulator knows. Tokens expire by the simulated clock,
// so tests can outlive a token by advancing time. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "sim_clock.h"

namespace nolvo::cloudsim {

struct IssuedToken {
  std::string accessToken;
  long long expiresInSeconds = 0;
};

class TokenIssuer {
 public:
  TokenIssuer(const SimClock& clock, std::string clientId, std::string clientSecret, std::chrono::seconds lifetime);

  // A new token when the credentials are the configured ones; otherwise the reason, for a 401.
  std::expected<IssuedToken, std::string> Issue(std::string_view clientId, std::string_view clientSecret);

  // Whether an "Authorization" header value carries a live bearer token; otherwise the reason, for a 401.
  std::expected<void, std::string> CheckAuthorization(std::string_view header) const;

  // Makes every token issued so far unusable; returns how many were live.
  std::size_t ExpireAll();
  void Clear();
  std::uint64_t IssuedCount() const;

  const std::string& ClientId() const { return clientId_; }
  std::chrono::seconds Lifetime() const { return lifetime_; }

 private:
  void PruneExpiredLocked();

  const SimClock& clock_;
  const std::string clientId_;
  const std::string clientSecret_;
  const std::chrono::seconds lifetime_;
  mutable std::mutex mutex_;
  std::map<std::string, SimClock::TimePoint, std::less<>> expiries_;
  std::uint64_t issued_ = 0;
};

}  // namespace nolvo::cloudsim
