// Faults injected on demand, per endpoint: a share of error answers (503, 408, any status), dropped connections,
// added latency, a slow link for request bodies (read at a bounded rate), "the next N requests fail", and lost answers (the request is handled in full, state changes
// and all, and then the connection is closed without the answer), for a share or for the next N requests.
// Whether a request is hit depends only on the seed, the endpoint and the request's number on that endpoint
// (counted from the last change of plan), never on the order in which requests of different endpoints
// interleave, so a run with the same seed and the same requests repeats itself. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nolvo::cloudsim {

struct FaultRule {
  std::string endpoint = "*";
  std::map<int, double> statusShares;  // status code -> share of requests answered with it
  double dropShare = 0;                // share of connections closed without an answer
  std::chrono::milliseconds delay{0};  // added before answering ...
  double delayShare = 1.0;             // ... to this share of requests
  std::int64_t bodyBytesPerSecond = 0;  // a request body is read no faster than this (0: at once)
  int failNext = 0;                    // the next N requests get failNextStatus
  int failNextStatus = 503;
  double loseShare = 0;                // share of requests handled whose answer is never sent ...
  int loseNext = 0;                    // ... and so for the next N requests handled
};

struct FaultPlan {
  std::uint64_t seed = 1;
  std::vector<FaultRule> rules;
};

struct FaultDecision {
  std::chrono::milliseconds delay{0};
  std::int64_t bodyBytesPerSecond = 0;  // the slowest rule's rate; 0: no throttle
  bool drop = false;
  int status = 0;     // 0: answer normally
  bool lose = false;  // handle the request, then close the connection instead of answering (never with drop or
                      // status, which keep the request from being handled)
};

class FaultInjector {
 public:
  explicit FaultInjector(FaultPlan plan = {});

  FaultDecision Decide(std::string_view endpoint);

  // Replaces the plan and starts request numbering afresh.
  void Replace(FaultPlan plan);
  nlohmann::json ToJson() const;

  // JSON: {"seed": 7, "rules": [{"endpoint": "tasks.create", "status": {"503": 0.2}, "drop": 0.1,
  //        "delay_ms": 50, "delay_share": 1.0, "throttle_bps": 65536, "fail_next": 2, "fail_next_status": 503,
  //        "lose": 0.1, "lose_next": 1}]}
  static std::expected<FaultPlan, std::string> PlanFromJson(const nlohmann::json& json);
  // Command line: "ENDPOINT:KEY=VALUE[,KEY=VALUE...]" with the keys a status code (its share), "drop" (share),
  // "delay" (ms), "delay-share", "fail-next" (count), "fail-next-status", "lose" (share) and "lose-next"
  // (count); e.g. "tasks.create:503=0.2,delay=50" or "tasks.start_export:lose-next=2".
  static std::expected<FaultRule, std::string> RuleFromSpec(std::string_view spec);

 private:
  double Draw(std::string_view endpoint, std::uint64_t requestNumber, std::size_t ruleIndex, int kind) const;

  mutable std::mutex mutex_;
  FaultPlan plan_;
  std::map<std::string, std::uint64_t, std::less<>> requestNumbers_;
};

}  // namespace nolvo::cloudsim
