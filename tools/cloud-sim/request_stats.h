// What the simulator has seen, for tests and benchmarks to check against: requests per endpoint, faults it
// injected, the requests whose answers a fault lost, the distinct "Authorization" and "User-Agent" values, and
// requests that matched no endpoint.
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nolvo::cloudsim {

class RequestStats {
 public:
  void CountRequest(std::string_view endpoint, std::string_view authorization, std::string_view userAgent);
  void CountFault(std::string_view endpoint, std::string_view kind);
  // A request that was handled but never answered: its method and target ("PUT /tasks/ID/...?action=export").
  void RecordLostAnswer(std::string_view endpoint, std::string_view method, std::string_view target);
  void CountUnmatched(std::string_view method, std::string_view path);

  std::uint64_t Requests(std::string_view endpoint) const;
  std::set<std::string> AuthorizationHeaders() const;
  nlohmann::json ToJson() const;
  void Clear();

 private:
  static constexpr std::size_t kMaxDistinct = 10000;
  static constexpr std::size_t kMaxLostAnswers = 1000;  // per endpoint

  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> requests_;
  std::map<std::string, std::map<std::string, std::uint64_t>, std::less<>> faults_;
  std::map<std::string, std::vector<std::string>, std::less<>> lostAnswers_;
  std::set<std::string> authorizations_;
  std::set<std::string> userAgents_;
  std::vector<std::string> unmatched_;
  std::uint64_t unmatchedCount_ = 0;
};

}  // namespace nolvo::cloudsim
