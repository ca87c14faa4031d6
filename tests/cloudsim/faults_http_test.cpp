// Injected faults as a client sees them over HTTP.
#include <future>

#include "sim_fixture.h"
#include "support/test_support.h"

namespace nolvo::cloudsim::testing {
namespace {

using nolvo::testing::WaitFor;

// Far longer than any wait of these tests: a delay that is not cut short shows as a wait that runs out.
constexpr long long kLongDelayMs = 60000;

class FaultsTest : public SimFixture {
 protected:
  // Puts a whole new plan in place of the current one. The ASSERT macros end only this helper when
  // they fail, not the test that called it.
  void SetFaults(const json& plan) {
    const auto result = Client().Put("/_sim/faults", plan.dump(), "application/json");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200) << result->body;
  }

  // Records -1 when no answer arrived, so a dropped connection keeps its place in the sequence.
  std::vector<int> ProjectStatuses(const httplib::Headers& auth, int count) const {
    std::vector<int> statuses;
    for (int i = 0; i < count; ++i) {
      const auto result = Client().Get("/projects", auth);
      statuses.push_back(result ? result->status : -1);
    }
    return statuses;
  }

  // A request of a client that gives up waiting for the answer after `patience` and hangs up.
  httplib::Result ImpatientRequest(const std::string& method, const std::string& path, const httplib::Headers& auth,
                                   std::chrono::milliseconds patience) const {
    httplib::Client client("127.0.0.1", sim_->Port());
    client.set_read_timeout(patience);
    if (method == "PUT") return client.Put(path.c_str(), auth, "", "application/json");
    return client.Get(path.c_str(), auth);
  }

  // A task of the demo project offered for export.
  std::string TaskOfferedForExport() {
    const std::string id = UploadTask("a.pdf", "%PDF-1.4 a %%EOF", DemoProject());
    Advance(2000);
    EXPECT_EQ(StateOf(id), "pending:start_client_action");
    return id;
  }
};

TEST_F(FaultsTest, FailNextAnswersTheNextRequestsWithTheStatusThenRecovers) {
  const httplib::Headers auth = Auth();
  // In these nested braces the inner pairs form one rule object, and the braces around it make the
  // array of rules.
  SetFaults({{"rules", {{{"endpoint", "projects"}, {"fail_next", 3}, {"fail_next_status", 503}}}}});
  // The fourth request shows that the endpoint recovers without a new plan.
  EXPECT_EQ(ProjectStatuses(auth, 4), (std::vector<int>{503, 503, 503, 200}));
  // Runs at once: it installs a plan with a fresh counter of 1 and returns the one answer that the
  // plan spoils.
  const auto faulted = [&] {
    SetFaults({{"rules", {{{"endpoint", "projects"}, {"fail_next", 1}, {"fail_next_status", 408}}}}});
    return Client().Get("/projects", auth);
  }();
  EXPECT_EQ(faulted->status, 408);
  EXPECT_FALSE(JsonOf(faulted).value("message", "").empty());
}

TEST_F(FaultsTest, TheSameSeedGivesTheSameAnswersOnAFreshServer) {
  // The shares leave half of the requests alone, so 60 answers should mix 200 with both faults.
  // The two checks on the count of 200 rule out a plan that does nothing or hits everything.
  const json plan = {{"seed", 1234}, {"rules", {{{"endpoint", "projects"}, {"status", {{"503", 0.3}, {"408", 0.2}}}}}}};
  SetFaults(plan);
  const auto first = ProjectStatuses(Auth(), 60);
  EXPECT_NE(std::count(first.begin(), first.end(), 200), 60);
  EXPECT_GT(std::count(first.begin(), first.end(), 200), 0);

  // The new server shares nothing with the old one but the plan. The second run also uses a newly
  // fetched token, so the choice of faults cannot depend on the token.
  Restart(TestOptions());
  SetFaults(plan);
  EXPECT_EQ(ProjectStatuses(Auth(), 60), first);
}

TEST_F(FaultsTest, CommandLineFaultsApplyFromTheStart) {
  SimOptions options = TestOptions();
  // The rule is part of the options the server starts with, so it works without any call to the
  // control interface. It names tasks.list only, so Auth() below is not affected.
  options.faults = {5, {*FaultInjector::RuleFromSpec("tasks.list:fail-next=1,fail-next-status=500")}};
  Restart(options);
  const httplib::Headers auth = Auth();
  EXPECT_EQ(Client().Get("/tasks", auth)->status, 500);
  EXPECT_EQ(Client().Get("/tasks", auth)->status, 200);
}

TEST_F(FaultsTest, ADroppedConnectionGivesTheClientNoAnswer) {
  const httplib::Headers auth = Auth();
  SetFaults({{"rules", {{{"endpoint", "projects"}, {"drop", 1.0}}}}});
  const auto result = Client().Get("/projects", auth);
  // The client library's result is false when no HTTP response was received, which is different
  // from an answer with an error status.
  EXPECT_FALSE(result);
  // The server carries on.
  EXPECT_EQ(Client().Get("/tasks", auth)->status, 200);
  EXPECT_EQ(JsonOf(Client().Get("/_sim/stats"))["faults"]["projects"]["drop"], 1);
}

TEST_F(FaultsTest, ADroppedUploadCreatesNoTask) {
  const httplib::Headers auth = Auth();
  const std::string project = DemoProject();
  SetFaults({{"rules", {{{"endpoint", "tasks.create"}, {"drop", 1.0}}}}});
  EXPECT_FALSE(Upload("a.pdf", std::string(100000, 'z'), project));
  // The drop must take effect before the task is stored. Otherwise a client that repeats the
  // upload would end up with two tasks.
  EXPECT_EQ(sim_->Services().tasks.Count(), 0u);
}

// A slow link: the body arrives whole, only no faster than the rate (64 KiB at 128 KiB/s takes half a second).
TEST_F(FaultsTest, AThrottledUploadArrivesWholeAtItsRate) {
  const std::string project = DemoProject();
  SetFaults({{"rules", {{{"endpoint", "tasks.create"}, {"throttle_bps", 128 * 1024}}}}});
  const std::string body(64 * 1024, 'z');
  const auto start = std::chrono::steady_clock::now();
  const auto created = Upload("a.pdf", body, project);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_EQ(sim_->Services().tasks.Count(), 1u);
  EXPECT_EQ(JsonOf(Client().Get("/_sim/stats"))["faults"]["tasks.create"]["throttle"], 1);
}

TEST_F(FaultsTest, TokenEndpointFailuresLeaveOtherEndpointsAlone) {
  // The token has to be fetched before the plan is set, because afterwards every token request is
  // answered with 503.
  const httplib::Headers auth = Auth();
  SetFaults({{"rules", {{{"endpoint", "token"}, {"status", {{"503", 1.0}}}}}}});
  const auto token = RequestToken("client_id=demo-client&client_secret=demo-secret&grant_type=client_credentials");
  EXPECT_EQ(token->status, 503);
  EXPECT_EQ(Client().Get("/projects", auth)->status, 200);
}

TEST_F(FaultsTest, DelaysAreCountedAndTheControlInterfaceIsNeverFaulted) {
  SetFaults({{"rules", {{{"endpoint", "*"}, {"status", {{"503", 1.0}}}, {"delay_ms", 1}}}}});
  // The wildcard covers the API endpoints but not the paths under /_sim, so a plan can always be
  // inspected and removed.
  EXPECT_EQ(Client().Get("/_sim/health")->status, 200);
  EXPECT_EQ(Client().Get("/projects")->status, 503);  // faults come before the token check
  const json stats = JsonOf(Client().Get("/_sim/stats"));
  // The single projects request is counted twice, once under its delay and once under its status.
  EXPECT_EQ(stats["faults"]["projects"]["delay"], 1);
  EXPECT_EQ(stats["faults"]["projects"]["503"], 1);
}

TEST_F(FaultsTest, BadPlansAreRefusedAndTheOldOneStays) {
  SetFaults({{"rules", {{{"endpoint", "projects"}, {"fail_next", 1}}}}});
  // The bodies are an unknown endpoint, a share above 1, and JSON that is not an object.
  for (const char* body : {R"({"rules": [{"endpoint": "nowhere"}]})", R"({"rules": [{"status": {"503": 2}}]})",
                           R"([1, 2])"}) {
    EXPECT_EQ(Client().Put("/_sim/faults", body, "application/json")->status, 400) << body;
  }
  // The counter still at 1 shows that the old plan was neither replaced nor restarted, and that
  // the refused requests did not use it up.
  EXPECT_EQ(JsonOf(Client().Get("/_sim/faults"))["rules"][0]["fail_next"], 1);
  EXPECT_EQ(Client().Delete("/_sim/faults")->status, 200);
  EXPECT_TRUE(JsonOf(Client().Get("/_sim/faults"))["rules"].empty());
}

TEST_F(FaultsTest, ALostAnswerReachesNoClientThoughTheRequestTookEffect) {
  const httplib::Headers auth = Auth();
  const std::string project = DemoProject();
  SetFaults({{"rules",
              {{{"endpoint", "tasks.create"}, {"lose_next", 1}},
               {{"endpoint", "tasks.start_export"}, {"lose_next", 1}},
               {{"endpoint", "tasks.complete_export"}, {"lose_next", 1}}}}});

  EXPECT_FALSE(Upload("a.pdf", "%PDF-1.4 a %%EOF", project));
  const auto tasks = sim_->Services().tasks.List({});
  ASSERT_EQ(tasks.size(), 1u);
  const std::string id = tasks[0].id.Short();
  Advance(2000);
  EXPECT_FALSE(ExportAction(id, "start"));
  EXPECT_EQ(StateOf(id), "pending:complete_client_action");
  EXPECT_EQ(SimTask(id)["export"]["starts"], 1);
  EXPECT_FALSE(ExportAction(id, "complete"));
  EXPECT_EQ(StateOf(id), "completed");

  // Each rule lost one answer; the next requests are answered again.
  EXPECT_EQ(ExportAction(id, "complete")->status, 409);
  EXPECT_EQ(Upload("b.pdf", "%PDF-1.4 b %%EOF", project)->status, 201);
  const json stats = JsonOf(Client().Get("/_sim/stats"));
  EXPECT_EQ(stats["faults"]["tasks.start_export"]["lose"], 1);
  EXPECT_EQ(stats["lost_answers"]["tasks.start_export"],
            json::array({"PUT /tasks/" + id + "/start_client_action?action=export"}));
  EXPECT_EQ(stats["lost_answers"]["tasks.create"].size(), 1u);
  EXPECT_EQ(stats["lost_answers"]["tasks.complete_export"].size(), 1u);
}

TEST_F(FaultsTest, ARefusedStartIsNotTakenAndOnlyAHandledStartLosesItsAnswer) {
  const std::string id = TaskOfferedForExport();
  SetFaults({{"rules",
              {{{"endpoint", "tasks.start_export"}, {"fail_next", 1}, {"fail_next_status", 409}},
               {{"endpoint", "tasks.start_export"}, {"lose_next", 1}}}}});

  const auto refused = ExportAction(id, "start");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(StateOf(id), "pending:start_client_action");
  EXPECT_EQ(SimTask(id)["export"]["starts"], 0);

  EXPECT_FALSE(ExportAction(id, "start"));
  EXPECT_EQ(StateOf(id), "pending:complete_client_action");

  // A start sent again, as after a crash, is answered: the service's own refusal of a start it already took.
  const auto again = ExportAction(id, "start");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(SimTask(id)["export"]["starts"], 1);
}

TEST_F(FaultsTest, ClientsThatHangUpDuringADelayFreeTheirWorkers) {
  const httplib::Headers auth = Auth();
  SetFaults({{"rules", {{{"endpoint", "files"}, {"delay_ms", kLongDelayMs}}}}});
  // More impatient clients than the simulator has workers (8), all at once.
  std::vector<std::future<httplib::Result>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::async(std::launch::async, [&] {
      return ImpatientRequest("GET", "/exports/none/0", auth, std::chrono::milliseconds(200));
    }));
  }
  for (auto& client : clients) EXPECT_FALSE(client.get());
  // Were the workers still held by the delays, this would wait in the queue for longer than its read timeout.
  const auto health = Client().Get("/_sim/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_TRUE(WaitFor([&] { return sim_->Services().stats.Requests("files") == 12; }));
}

TEST_F(FaultsTest, AStartWhoseClientHangsUpDuringTheDelayIsTakenAtOnce) {
  const std::string id = TaskOfferedForExport();
  SetFaults({{"rules", {{{"endpoint", "tasks.start_export"}, {"delay_ms", kLongDelayMs}}}}});
  EXPECT_FALSE(ImpatientRequest("PUT", "/tasks/" + id + "/start_client_action?action=export", Auth(),
                                std::chrono::milliseconds(200)));
  EXPECT_TRUE(WaitFor([&] { return StateOf(id) == "pending:complete_client_action"; }));
  ASSERT_EQ(Client().Delete("/_sim/faults")->status, 200);
  const auto again = ExportAction(id, "start");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
}

TEST_F(FaultsTest, AStopDoesNotWaitForADelayedRequest) {
  const httplib::Headers auth = Auth();
  const std::string id = TaskOfferedForExport();
  SetFaults({{"rules", {{{"endpoint", "tasks.start_export"}, {"delay_ms", kLongDelayMs}}}}});
  auto waiting = std::async(std::launch::async, [&] {
    return ImpatientRequest("PUT", "/tasks/" + id + "/start_client_action?action=export", auth,
                            std::chrono::milliseconds(2 * kLongDelayMs));
  });
  ASSERT_TRUE(WaitFor([&] { return sim_->Services().stats.Requests("tasks.start_export") == 1; }));

  auto stopped = std::async(std::launch::async, [&] { sim_->Stop(); });
  EXPECT_TRUE(WaitFor([&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // The client learns that no answer comes, and the start it sent was given up unhandled.
  EXPECT_TRUE(WaitFor([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(sim_->Services().tasks.Get(*ParseSimId(id))->state, "pending:start_client_action");
}

}  // namespace
}  // namespace nolvo::cloudsim::testing
