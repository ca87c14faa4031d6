/*
 * Reads fault rules from JSON or a command-line spec and decides for each request which of them
 * strike. Both readers finish with Validate, so Decide can rely on shares and counts being in
 * range. Decide numbers the request, gathers delay and throttle from all matching rules, then
 * looks for one ending in a fixed order: drop, fail-next, status shares, lose-next, lose share.
 * Chance comes from Draw, a hash without state of its own, so the request numbers and the
 * remaining counts are all that changes between requests. The mutex guards both, together with the
 * plan.
 */
#include "fault_injector.h"

#include <charconv>

#include <fmt/format.h>

#include "endpoints.h"

namespace nolvo::cloudsim {
namespace {

using nlohmann::json;

// Scrambles all 64 bits, so that neighbouring inputs such as requests 1 and 2 give unrelated
// draws. Overflow wraps by design; changing a constant changes what every seed produces.
std::uint64_t SplitMix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A fixed hash rather than std::hash, whose values differ between library implementations and
// would make a seed behave differently. Bytes are taken as unsigned, because a negative char would
// be sign-extended before the XOR.
std::uint64_t Fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
  return hash;
}

bool Applies(const FaultRule& rule, std::string_view endpoint) {
  // A name before :: is looked up only among namespaces, types and templates, so endpoint::kAny
  // means the namespace despite the parameter of the same name.
  return rule.endpoint == endpoint::kAny || rule.endpoint == endpoint;
}

std::expected<void, std::string> Validate(const FaultRule& rule) {
  if (!endpoint::IsKnown(rule.endpoint)) return std::unexpected(fmt::format("unknown endpoint '{}'", rule.endpoint));
  // Written as two positive comparisons so that NaN, which from_chars accepts as "nan", fails.
  auto isShare = [](double v) { return v >= 0.0 && v <= 1.0; };
  double total = 0;
  for (const auto& [status, share] : rule.statusShares) {
    if (status < 100 || status > 599) return std::unexpected(fmt::format("status {} is no HTTP status", status));
    if (!isShare(share)) return std::unexpected(fmt::format("share {} of status {} is not within 0..1", share, status));
    total += share;
  }
  // The small allowance absorbs rounding in the sum. Drop and lose shares are left out because
  // Decide draws for them separately: drop 0.5 with 503=1.0 is valid, and the half that is not
  // dropped gets the 503.
  if (total > 1.0 + 1e-9) return std::unexpected("the status shares of one rule add up to more than 1");
  if (!isShare(rule.dropShare)) return std::unexpected("the drop share is not within 0..1");
  if (!isShare(rule.delayShare)) return std::unexpected("the delay share is not within 0..1");
  if (rule.delay.count() < 0) return std::unexpected("the delay is negative");
  if (rule.bodyBytesPerSecond < 0) return std::unexpected("the throttle is negative");
  if (rule.failNext < 0) return std::unexpected("fail-next is negative");
  if (rule.failNextStatus < 100 || rule.failNextStatus > 599) return std::unexpected("fail-next-status is no HTTP status");
  if (!isShare(rule.loseShare)) return std::unexpected("the lose share is not within 0..1");
  if (rule.loseNext < 0) return std::unexpected("lose-next is negative");
  return {};
}

// The number must fill the whole text: "", "12x", " 5" and "+5" are refused, and so is a value too
// large for T.
template <typename T>
std::expected<T, std::string> ParseNumber(std::string_view text, std::string_view what) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(fmt::format("'{}' is no valid number for {}", text, what));
  }
  return value;
}

// Uses the member names RuleFromJson reads, so the output can be loaded again; the two must change
// together.
json RuleToJson(const FaultRule& rule) {
  json shares = json::object();
  for (const auto& [status, share] : rule.statusShares) shares[std::to_string(status)] = share;
  return {{"endpoint", rule.endpoint},
          {"status", std::move(shares)},
          {"drop", rule.dropShare},
          {"delay_ms", rule.delay.count()},
          {"delay_share", rule.delayShare},
          {"throttle_bps", rule.bodyBytesPerSecond},
          {"fail_next", rule.failNext},
          {"fail_next_status", rule.failNextStatus},
          {"lose", rule.loseShare},
          {"lose_next", rule.loseNext}};
}

std::expected<FaultRule, std::string> RuleFromJson(const json& object) {
  if (!object.is_object()) return std::unexpected("every fault rule must be an object");
  FaultRule rule;
  try {
    rule.endpoint = object.value("endpoint", std::string(endpoint::kAny));
    if (object.contains("status")) {
      if (!object["status"].is_object()) return std::unexpected("\"status\" must map status codes to shares");
      for (const auto& [code, share] : object["status"].items()) {
        auto status = ParseNumber<int>(code, "a status code");
        if (!status) return std::unexpected(status.error());
        rule.statusShares[*status] = share.get<double>();
      }
    }
    rule.dropShare = object.value("drop", 0.0);
    // The type of the default is the type value() converts to, so 0LL keeps the full width where a
    // plain 0 would give an int.
    rule.delay = std::chrono::milliseconds(object.value("delay_ms", 0LL));
    // Defaults to every request, so that "delay_ms" alone is enough to cause a delay.
    rule.delayShare = object.value("delay_share", 1.0);
    rule.bodyBytesPerSecond = object.value("throttle_bps", std::int64_t{0});
    rule.failNext = object.value("fail_next", 0);
    rule.failNextStatus = object.value("fail_next_status", 503);
    rule.loseShare = object.value("lose", 0.0);
    rule.loseNext = object.value("lose_next", 0);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("bad fault rule: {}", e.what()));
  }
  if (auto valid = Validate(rule); !valid) return std::unexpected(valid.error());
  return rule;
}

}  // namespace

FaultInjector::FaultInjector(FaultPlan plan) : plan_(std::move(plan)) {}

// Chains seed, endpoint, request number, rule and kind into one hash, so each rule and kind gets
// its own independent draw. Reads plan_ without locking: the caller must hold mutex_.
double FaultInjector::Draw(std::string_view endpoint, std::uint64_t requestNumber, std::size_t ruleIndex,
                           int kind) const {
  std::uint64_t x = SplitMix(plan_.seed);
  x = SplitMix(x ^ Fnv1a(endpoint));
  x = SplitMix(x ^ requestNumber);
  // The kind fills the low 8 bits and must stay below 256 to keep the pairs distinct: rule 3 with
  // kind 2 gives 3 * 256 + 2 = 770.
  x = SplitMix(x ^ (static_cast<std::uint64_t>(ruleIndex) << 8 | static_cast<std::uint64_t>(kind)));
  // The top 53 bits, as many as a double holds exactly, scaled to 0 up to but not including 1.
  // With the "<" in Decide, a share of 1 therefore hits every time and a share of 0 never.
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

FaultDecision FaultInjector::Decide(std::string_view endpoint) {
  std::lock_guard lock(mutex_);
  FaultDecision decision;
  if (plan_.rules.empty()) return decision;
  // The map compares with std::less<>, so a string is built only for an endpoint's first request.
  auto it = requestNumbers_.find(endpoint);
  if (it == requestNumbers_.end()) it = requestNumbers_.emplace(std::string(endpoint), 0).first;
  const std::uint64_t number = ++it->second;

  // These values go into the hash; renumbering them changes the outcome of existing seeds.
  enum Kind { kDelay = 0, kDrop = 1, kStatus = 2, kLose = 3 };
  // Delays add up while the lowest rate wins: rules with 50 ms and 20 ms give 70 ms. Both stay in
  // the decision even if the request is then dropped or failed.
  for (std::size_t i = 0; i < plan_.rules.size(); ++i) {
    const FaultRule& rule = plan_.rules[i];
    if (Applies(rule, endpoint) && rule.delay.count() > 0 && Draw(endpoint, number, i, kDelay) < rule.delayShare) {
      decision.delay += rule.delay;
    }
    if (Applies(rule, endpoint) && rule.bodyBytesPerSecond > 0 &&
        (decision.bodyBytesPerSecond == 0 || rule.bodyBytesPerSecond < decision.bodyBytesPerSecond)) {
      decision.bodyBytesPerSecond = rule.bodyBytesPerSecond;
    }
  }
  // Each matching rule draws for itself until one hits, so two rules with a drop share of 0.5 drop
  // 0.75 of the requests together.
  for (std::size_t i = 0; i < plan_.rules.size() && !decision.drop; ++i) {
    const FaultRule& rule = plan_.rules[i];
    decision.drop = Applies(rule, endpoint) && rule.dropShare > 0 && Draw(endpoint, number, i, kDrop) < rule.dropShare;
  }
  // Leaving here keeps a dropped request from using up a fail-next or lose-next count.
  if (decision.drop) return decision;
  for (FaultRule& rule : plan_.rules) {
    if (Applies(rule, endpoint) && rule.failNext > 0) {
      // Counts down in the plan itself, for the first matching rule only. A rule for all endpoints
      // shares its one count among them.
      --rule.failNext;
      decision.status = rule.failNextStatus;
      return decision;
    }
  }
  for (std::size_t i = 0; i < plan_.rules.size(); ++i) {
    const FaultRule& rule = plan_.rules[i];
    if (!Applies(rule, endpoint) || rule.statusShares.empty()) continue;
    // One draw is held against the running sum in order of status code. With 408=0.1 and 503=0.2,
    // 0.05 gives 408, 0.25 gives 503, and 0.7 gives neither and moves on to the next rule.
    const double u = Draw(endpoint, number, i, kStatus);
    double upTo = 0;
    for (const auto& [status, share] : rule.statusShares) {
      upTo += share;
      if (u < upTo) {
        decision.status = status;
        return decision;
      }
    }
  }
  // Only a request that is handled can lose its answer, so "the next N" counts those alone.
  for (FaultRule& rule : plan_.rules) {
    if (Applies(rule, endpoint) && rule.loseNext > 0) {
      --rule.loseNext;
      decision.lose = true;
      return decision;
    }
  }
  for (std::size_t i = 0; i < plan_.rules.size() && !decision.lose; ++i) {
    const FaultRule& rule = plan_.rules[i];
    decision.lose = Applies(rule, endpoint) && rule.loseShare > 0 && Draw(endpoint, number, i, kLose) < rule.loseShare;
  }
  return decision;
}

// Plan and numbering change under one lock, so no request is decided by the new plan with an old
// number.
void FaultInjector::Replace(FaultPlan plan) {
  std::lock_guard lock(mutex_);
  plan_ = std::move(plan);
  requestNumbers_.clear();
}

// Shows "fail_next" and "lose_next" as they stand now, after the requests Decide has already
// counted off.
json FaultInjector::ToJson() const {
  std::lock_guard lock(mutex_);
  json rules = json::array();
  for (const FaultRule& rule : plan_.rules) rules.push_back(RuleToJson(rule));
  return {{"seed", plan_.seed}, {"rules", std::move(rules)}};
}

// Touches no injector state, and one bad rule refuses the whole plan, so a running plan is
// unaffected until Replace. An empty object is valid and gives a plan without faults.
std::expected<FaultPlan, std::string> FaultInjector::PlanFromJson(const json& object) {
  if (!object.is_object()) return std::unexpected("the fault plan must be a JSON object");
  FaultPlan plan;
  if (object.contains("seed")) {
    if (!object["seed"].is_number_unsigned()) return std::unexpected("\"seed\" must be a non-negative integer");
    plan.seed = object["seed"].get<std::uint64_t>();
  }
  if (object.contains("rules")) {
    if (!object["rules"].is_array()) return std::unexpected("\"rules\" must be an array");
    for (const json& item : object["rules"]) {
      auto rule = RuleFromJson(item);
      if (!rule) return std::unexpected(rule.error());
      plan.rules.push_back(std::move(*rule));
    }
  }
  return plan;
}

std::expected<FaultRule, std::string> FaultInjector::RuleFromSpec(std::string_view spec) {
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(fmt::format("fault '{}' is not of the form ENDPOINT:KEY=VALUE[,KEY=VALUE...]", spec));
  }
  FaultRule rule;
  rule.endpoint = std::string(spec.substr(0, colon));
  std::string_view rest = spec.substr(colon + 1);
  // Takes one item per round: "503=0.2,delay=50" yields "503=0.2" and leaves "delay=50". A comma
  // at the end is accepted, but an empty item before another comma fails for lack of "=".
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) return std::unexpected(fmt::format("'{}' in fault '{}' has no '='", item, spec));
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    std::expected<void, std::string> applied;
    auto setShare = [&](double& target) -> std::expected<void, std::string> {
      auto share = ParseNumber<double>(value, key);
      if (!share) return std::unexpected(share.error());
      target = *share;
      return {};
    };
    auto setInt = [&](auto setter) -> std::expected<void, std::string> {
      auto number = ParseNumber<long long>(value, key);
      if (!number) return std::unexpected(number.error());
      setter(*number);
      return {};
    };
    if (key == "drop") {
      applied = setShare(rule.dropShare);
    } else if (key == "delay") {
      applied = setInt([&](long long v) { rule.delay = std::chrono::milliseconds(v); });
    } else if (key == "delay-share") {
      applied = setShare(rule.delayShare);
    } else if (key == "throttle") {
      applied = setInt([&](long long v) { rule.bodyBytesPerSecond = v; });
    } else if (key == "fail-next") {
      applied = setInt([&](long long v) { rule.failNext = static_cast<int>(v); });
    } else if (key == "fail-next-status") {
      applied = setInt([&](long long v) { rule.failNextStatus = static_cast<int>(v); });
    } else if (key == "lose") {
      applied = setShare(rule.loseShare);
    } else if (key == "lose-next") {
      applied = setInt([&](long long v) { rule.loseNext = static_cast<int>(v); });
    } else if (auto status = ParseNumber<int>(key, "a status code")) {
      applied = setShare(rule.statusShares[*status]);
    } else {
      applied = std::unexpected(fmt::format("unknown key '{}' in fault '{}'", key, spec));
    }
    if (!applied) return std::unexpected(applied.error());
  }
  if (auto valid = Validate(rule); !valid) return std::unexpected(valid.error());
  return rule;
}

}  // namespace nolvo::cloudsim
