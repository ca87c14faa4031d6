/*
 * Tallies what the simulator served, in maps and sets that share one mutex. The recording calls
 * each take the lock, find or create the endpoint's entry and update it; the reading calls return
 * copies made under the same lock. Counts keep rising without a cap, while stored texts stop at
 * fixed limits, so a long run cannot grow memory through them.
 */
#include "request_stats.h"

namespace nolvo::cloudsim {

void RequestStats::CountRequest(std::string_view endpoint, std::string_view authorization,
                                std::string_view userAgent) {
  std::lock_guard lock(mutex_);
  // The map's transparent comparison lets find take the view as it is; a string is built only for
  // an endpoint's first request.
  auto it = requests_.find(endpoint);
  if (it == requests_.end()) it = requests_.emplace(std::string(endpoint), 0).first;
  ++it->second;
  // The set absorbs repeats. Once it holds 10000 values, new ones are ignored, though the request
  // itself was still counted.
  if (!authorization.empty() && authorizations_.size() < kMaxDistinct) authorizations_.emplace(authorization);
  if (!userAgent.empty() && userAgents_.size() < kMaxDistinct) userAgents_.emplace(userAgent);
}

void RequestStats::CountFault(std::string_view endpoint, std::string_view kind) {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(endpoint);
  if (it == faults_.end()) it = faults_.emplace(std::string(endpoint), std::map<std::string, std::uint64_t>{}).first;
  ++it->second[std::string(kind)];
}

void RequestStats::RecordLostAnswer(std::string_view endpoint, std::string_view method, std::string_view target) {
  std::lock_guard lock(mutex_);
  auto it = lostAnswers_.find(endpoint);
  if (it == lostAnswers_.end()) it = lostAnswers_.emplace(std::string(endpoint), std::vector<std::string>{}).first;
  if (it->second.size() < kMaxLostAnswers) it->second.push_back(std::string(method) + " " + std::string(target));
}

void RequestStats::CountUnmatched(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  ++unmatchedCount_;
  // The count goes on past the list: after 150 unmatched requests it reads 150, with the first 100
  // listed.
  if (unmatched_.size() < 100) unmatched_.push_back(std::string(method) + " " + std::string(path));
}

std::uint64_t RequestStats::Requests(std::string_view endpoint) const {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(endpoint);
  return it == requests_.end() ? 0 : it->second;
}

std::set<std::string> RequestStats::AuthorizationHeaders() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

nlohmann::json RequestStats::ToJson() const {
  // Held throughout, so all sections show the same moment. The mutex is not recursive: calling
  // Requests() from here would deadlock.
  std::lock_guard lock(mutex_);
  // Starting from object() makes an empty map come out as {} instead of null.
  nlohmann::json requests = nlohmann::json::object();
  for (const auto& [endpoint, count] : requests_) requests[endpoint] = count;
  nlohmann::json faults = nlohmann::json::object();
  for (const auto& [endpoint, kinds] : faults_) faults[endpoint] = kinds;
  nlohmann::json lost = nlohmann::json::object();
  for (const auto& [endpoint, targets] : lostAnswers_) lost[endpoint] = targets;
  return {{"requests", std::move(requests)},
          {"faults", std::move(faults)},
          {"lost_answers", std::move(lost)},
          {"authorization_headers", authorizations_},
          {"distinct_authorization_headers", authorizations_.size()},
          {"user_agents", userAgents_},
          {"unmatched", {{"count", unmatchedCount_}, {"requests", unmatched_}}}};
}

void RequestStats::Clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  faults_.clear();
  lostAnswers_.clear();
  authorizations_.clear();
  userAgents_.clear();
  unmatched_.clear();
  unmatchedCount_ = 0;
}

}  // namespace nolvo::cloudsim
