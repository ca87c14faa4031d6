/*
 * Issues random bearer tokens against one configured id and secret, and later checks request
 * headers against them. A map from token text to expiry time links the two sides: issuing adds
 * entries, checking only reads them. One mutex guards that map and the issue counter.
 */
#include "token_issuer.h"

#include <algorithm>
#include <cctype>
#include <random>

#include <fmt/format.h>

namespace nolvo::cloudsim {
namespace {

std::string RandomTokenText() {
  // The engine is shared by all callers and changes with each draw, so draws must be serialized.
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  return fmt::format("sim-{:016x}{:016x}", engine(), engine());
}

// Compares without leaking, through timing, how much of a secret matched.
bool SameSecret(std::string_view a, std::string_view b) {
  // Unequal lengths start at 1, and OR never clears a bit, so a matching prefix alone cannot pass.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

TokenIssuer::TokenIssuer(const SimClock& clock, std::string clientId, std::string clientSecret,
                         std::chrono::seconds lifetime)
    : clock_(clock), clientId_(std::move(clientId)), clientSecret_(std::move(clientSecret)), lifetime_(lifetime) {}

std::expected<IssuedToken, std::string> TokenIssuer::Issue(std::string_view clientId, std::string_view clientSecret) {
  if (clientId.empty() || clientSecret.empty()) return std::unexpected("Missing client credentials");
  if (clientId != clientId_ || !SameSecret(clientSecret, clientSecret_)) {
    return std::unexpected("Invalid client credentials");
  }
  IssuedToken token{RandomTokenText(), lifetime_.count()};
  std::lock_guard lock(mutex_);
  // Only expired entries go, so the map can still grow past 4096 while its tokens are live.
  if (expiries_.size() >= 4096) PruneExpiredLocked();
  expiries_[token.accessToken] = clock_.Now() + lifetime_;
  ++issued_;
  return token;
}

std::expected<void, std::string> TokenIssuer::CheckAuthorization(std::string_view header) const {
  constexpr std::string_view kScheme = "bearer ";
  if (header.empty()) return std::unexpected("Missing access token");
  // Also refuses "Bearer " with nothing after it: 7 characters, the length of the scheme.
  if (header.size() <= kScheme.size()) return std::unexpected("Malformed Authorization header");
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) {
      return std::unexpected("Malformed Authorization header");
    }
  }
  const std::string_view token = header.substr(kScheme.size());
  std::lock_guard lock(mutex_);
  const auto it = expiries_.find(token);
  if (it == expiries_.end()) return std::unexpected("Invalid access token");
  // The expiry instant itself is too late: a 60-second token passes at 59 seconds and fails at 60.
  if (clock_.Now() >= it->second) return std::unexpected("Access token expired");
  return {};
}

std::size_t TokenIssuer::ExpireAll() {
  std::lock_guard lock(mutex_);
  const auto now = clock_.Now();
  std::size_t live = 0;
  for (auto& [token, expiry] : expiries_) {
    if (expiry > now) {
      ++live;
      // Keeping the entry makes later checks answer "expired" rather than "Invalid", until pruning
      // or Clear() removes it.
      expiry = now;
    }
  }
  return live;
}

void TokenIssuer::Clear() {
  std::lock_guard lock(mutex_);
  expiries_.clear();
  issued_ = 0;
}

std::uint64_t TokenIssuer::IssuedCount() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

// The caller must already hold mutex_, which is not recursive.
void TokenIssuer::PruneExpiredLocked() {
  const auto now = clock_.Now();
  std::erase_if(expiries_, [&](const auto& entry) { return entry.second <= now; });
}

}  // namespace nolvo::cloudsim
