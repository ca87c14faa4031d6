#include <gtest/gtest.h>

#include <vector>

#include "fault_injector.h"

namespace nolvo::cloudsim {
namespace {

// The share is a probability from 0 to 1, stored under the status it produces; 0.3 means that
// about three requests in ten get a 503.
FaultPlan ShareOf503(std::uint64_t seed, double share) {
  FaultRule rule;
  rule.endpoint = "tasks.create";
  rule.statusShares[503] = share;
  return {seed, {rule}};
}

// Takes the injector by reference, so each call carries on where the previous one stopped. A
// status of 0 means that no status fault was chosen.
std::vector<int> Statuses(FaultInjector& injector, std::string_view endpoint, int count) {
  std::vector<int> statuses;
  for (int i = 0; i < count; ++i) statuses.push_back(injector.Decide(endpoint).status);
  return statuses;
}

TEST(FaultInjector, TheSameSeedRepeatsTheSameFaults) {
  FaultInjector first(ShareOf503(42, 0.3));
  FaultInjector second(ShareOf503(42, 0.3));
  FaultInjector otherSeed(ShareOf503(43, 0.3));
  const auto a = Statuses(first, "tasks.create", 200);
  EXPECT_EQ(a, Statuses(second, "tasks.create", 200));
  // Both seeds are fixed, so this outcome is the same on every run. Over 200 draws two different
  // sequences have practically no chance of agreeing.
  EXPECT_NE(a, Statuses(otherSeed, "tasks.create", 200));
}

TEST(FaultInjector, RequestsOfOtherEndpointsDoNotShiftTheSequence) {
  FaultPlan plan = ShareOf503(7, 0.5);
  // The wildcard is essential: with the rule tied to tasks.create, the interleaved tasks.list
  // calls would not match it and the test would prove little.
  plan.rules[0].endpoint = "*";
  FaultInjector alone(plan);
  FaultInjector interleaved(plan);
  std::vector<int> a, b;
  for (int i = 0; i < 100; ++i) {
    a.push_back(alone.Decide("tasks.create").status);
    interleaved.Decide("tasks.list");
    b.push_back(interleaved.Decide("tasks.create").status);
  }
  // Equal results mean that the draws for one endpoint do not depend on how much traffic others
  // get, which keeps runs repeatable when a client's requests interleave differently.
  EXPECT_EQ(a, b);
}

TEST(FaultInjector, SharesHitRoughlyTheirProportion) {
  FaultRule rule;
  rule.endpoint = "*";
  rule.statusShares = {{408, 0.1}, {503, 0.2}};
  FaultInjector injector({1, {rule}});
  int count408 = 0, count503 = 0, clean = 0;
  for (int i = 0; i < 5000; ++i) {
    const int status = injector.Decide("projects").status;
    count408 += status == 408;
    count503 += status == 503;
    clean += status == 0;
  }
  // 5000 requests at 0.1 give 500 expected hits with a standard deviation of about 21, and at 0.2
  // they give 1000 with about 28. Both tolerances are more than five deviations wide, so a change
  // of generator should not break the test.
  EXPECT_NEAR(count408, 500, 120);
  EXPECT_NEAR(count503, 1000, 160);
  // The three counts add up to all requests, so no status outside the rule ever appears.
  EXPECT_EQ(count408 + count503 + clean, 5000);
}

TEST(FaultInjector, OnlyTheNamedEndpointIsHit) {
  // A share of 1.0 hits every matching request, so a single call per endpoint is enough.
  FaultInjector injector(ShareOf503(1, 1.0));
  EXPECT_EQ(injector.Decide("tasks.create").status, 503);
  EXPECT_EQ(injector.Decide("tasks.list").status, 0);
}

TEST(FaultInjector, FailNextCountsDownThenStops) {
  FaultRule rule;
  rule.endpoint = "token";
  rule.failNext = 2;
  rule.failNextStatus = 500;
  FaultInjector injector({1, {rule}});
  EXPECT_EQ(Statuses(injector, "token", 4), (std::vector<int>{500, 500, 0, 0}));
  // The JSON shows the failures still to come, not the configured number, and the counter stops at
  // 0.
  EXPECT_EQ(injector.ToJson()["rules"][0]["fail_next"], 0);
}

TEST(FaultInjector, ADroppedRequestGetsNoStatusAndDelaysAddUp) {
  FaultRule drop;
  drop.dropShare = 1.0;
  drop.statusShares[503] = 1.0;
  FaultRule slow;
  slow.delay = std::chrono::milliseconds(30);
  FaultRule slower;
  slower.delay = std::chrono::milliseconds(20);
  FaultRule lost;
  lost.loseShare = 1.0;
  lost.loseNext = 1;
  FaultInjector injector({1, {drop, slow, slower, lost}});
  const FaultDecision decision = injector.Decide("files");
  EXPECT_TRUE(decision.drop);
  EXPECT_EQ(decision.status, 0);
  EXPECT_FALSE(decision.lose);  // a dropped request is never handled, so it has no answer to lose
  EXPECT_EQ(decision.delay, std::chrono::milliseconds(50));
  EXPECT_EQ(injector.ToJson()["rules"][3]["lose_next"], 1);
}

TEST(FaultInjector, LoseNextCountsOnlyTheRequestsThatAreHandled) {
  FaultRule refuse;
  refuse.endpoint = "tasks.start_export";
  refuse.failNext = 1;
  refuse.failNextStatus = 409;
  FaultRule lose;
  lose.endpoint = "tasks.start_export";
  lose.loseNext = 2;
  FaultInjector injector({1, {refuse, lose}});
  std::vector<std::pair<int, bool>> decisions;  // status, lose
  for (int i = 0; i < 4; ++i) {
    const FaultDecision decision = injector.Decide("tasks.start_export");
    decisions.emplace_back(decision.status, decision.lose);
  }
  EXPECT_EQ(decisions, (std::vector<std::pair<int, bool>>{{409, false}, {0, true}, {0, true}, {0, false}}));
  EXPECT_FALSE(injector.Decide("tasks.complete_export").lose);
}

TEST(FaultInjector, ALoseShareFollowsTheSeedAndLeavesTheStatusDrawsAlone) {
  FaultPlan statusOnly = ShareOf503(21, 0.3);
  FaultPlan withLose = statusOnly;
  FaultRule lose;
  lose.endpoint = "tasks.create";
  lose.loseShare = 0.4;
  withLose.rules.push_back(lose);
  FaultInjector plain(statusOnly), first(withLose), second(withLose);
  int lost = 0;
  for (int i = 0; i < 2000; ++i) {
    const FaultDecision a = first.Decide("tasks.create");
    const FaultDecision b = second.Decide("tasks.create");
    EXPECT_EQ(a.status, plain.Decide("tasks.create").status) << i;
    EXPECT_EQ(a.lose, b.lose) << i;
    EXPECT_FALSE(a.lose && a.status != 0) << i;
    lost += a.lose;
  }
  // 40% of the 70% that get no status.
  EXPECT_NEAR(lost, 560, 90);
}

TEST(FaultInjector, ReplacingThePlanRestartsTheSequence) {
  FaultInjector injector(ShareOf503(9, 0.5));
  const auto first = Statuses(injector, "tasks.create", 50);
  // The plan is identical, so only a restart of the sequence can give the first 50 results again.
  // Without it these would be draws 51 to 100.
  injector.Replace(ShareOf503(9, 0.5));
  EXPECT_EQ(Statuses(injector, "tasks.create", 50), first);
}

struct SpecCase {
  const char* spec;
  bool valid;
};

TEST(FaultInjector, CommandLineSpecs) {
  const SpecCase cases[] = {
      {"tasks.create:503=0.2", true},
      {"*:408=0.1,503=0.1,delay=50,delay-share=0.5", true},
      {"tasks.create:throttle=65536", true},
      {"tasks.create:throttle=-1", false},
      {"token:fail-next=3,fail-next-status=500", true},
      {"files:drop=1", true},
      {"tasks.start_export:lose-next=2", true},
      {"files:lose=0.25,delay=1500,delay-share=0.5", true},
      {"files:lose=1.5", false},
      {"files:lose-next=-1", false},
      {"files:lose-next=some", false},
      {"tasks.create", false},              // no keys
      {"nowhere:503=0.1", false},           // unknown endpoint
      {"projects:503=1.5", false},          // share above 1
      {"projects:503=0.7,408=0.7", false},  // shares add up above 1
      {"projects:999=0.1", false},          // no status
      {"projects:drop=x", false},
      {"projects:speed=3", false},
  };
  for (const SpecCase& c : cases) EXPECT_EQ(FaultInjector::RuleFromSpec(c.spec).has_value(), c.valid) << c.spec;

  const auto rule = FaultInjector::RuleFromSpec("tasks.create:503=0.25,delay=40,fail-next=2");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->endpoint, "tasks.create");
  EXPECT_DOUBLE_EQ(rule->statusShares.at(503), 0.25);
  EXPECT_EQ(rule->delay, std::chrono::milliseconds(40));
  EXPECT_EQ(rule->failNext, 2);

  const auto lost = FaultInjector::RuleFromSpec("tasks.start_export:lose-next=3,lose=0.5");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->loseNext, 3);
  EXPECT_DOUBLE_EQ(lost->loseShare, 0.5);
}

TEST(FaultInjector, JsonPlanRoundTrips) {
  const auto rule = FaultInjector::RuleFromSpec("tasks.list:408=0.5,drop=0.1,delay=5,lose=0.2,lose-next=3");
  FaultInjector injector({11, {*rule}});
  const auto plan = FaultInjector::PlanFromJson(injector.ToJson());
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->seed, 11u);
  ASSERT_EQ(plan->rules.size(), 1u);
  EXPECT_EQ(plan->rules[0].endpoint, "tasks.list");
  EXPECT_DOUBLE_EQ(plan->rules[0].statusShares.at(408), 0.5);
  EXPECT_DOUBLE_EQ(plan->rules[0].dropShare, 0.1);
  EXPECT_DOUBLE_EQ(plan->rules[0].loseShare, 0.2);
  EXPECT_EQ(plan->rules[0].loseNext, 3);

  EXPECT_FALSE(FaultInjector::PlanFromJson({{"rules", {{{"endpoint", "bogus"}}}}}));
  EXPECT_FALSE(FaultInjector::PlanFromJson({{"seed", -1}}));
  EXPECT_FALSE(FaultInjector::PlanFromJson({{"rules", {{{"lose", 2.0}}}}}));
  EXPECT_FALSE(FaultInjector::PlanFromJson({{"rules", {{{"lose_next", -1}}}}}));
}

}  // namespace
}  // namespace nolvo::cloudsim
