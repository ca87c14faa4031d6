// The inspection and control interface under /_sim.
#include "sim_fixture.h"

namespace nolvo::cloudsim::testing {
namespace {

class ControlTest : public SimFixture {};

TEST_F(ControlTest, StatsCountRequestsPerEndpointAndDistinctAuthorizations) {
  // Each Auth() call fetches a token of its own, so the two header sets carry different
  // Authorization values. That gives the 2 expected below for token requests, issued tokens and
  // distinct headers.
  const httplib::Headers first = Auth();
  const httplib::Headers second = Auth();
  Client().Get("/projects", first);
  Client().Get("/projects", first);
  Client().Get("/tasks", second);
  Client().Get("/projects");  // refused, still counted
  Client().Get("/no/such/path");
  Client().Get("/_sim/tasks");  // not counted

  const json stats = JsonOf(Client().Get("/_sim/stats"));
  // Two requests with the first token and one without a header make 3, so a request is counted
  // whether or not it is authorised. The keys are endpoint names such as tasks.list, not paths.
  EXPECT_EQ(stats["requests"]["projects"], 3);
  EXPECT_EQ(stats["requests"]["tasks.list"], 1);
  EXPECT_EQ(stats["requests"]["token"], 2);
  EXPECT_EQ(stats["token_requests"], 2);
  EXPECT_EQ(stats["tokens_issued"], 2);
  // Three requests carried a header but only two values occurred. The request without a header
  // adds no entry.
  EXPECT_EQ(stats["distinct_authorization_headers"], 2);
  const json headers = stats["authorization_headers"];
  EXPECT_NE(std::find(headers.begin(), headers.end(), first.find("Authorization")->second), headers.end());
  // Paths that belong to no endpoint are kept apart, as method and path. The /_sim/tasks request
  // does not show up here either, so the count stays at 1.
  EXPECT_EQ(stats["unmatched"]["count"], 1);
  EXPECT_EQ(stats["unmatched"]["requests"][0], "GET /no/such/path");
  EXPECT_FALSE(stats["user_agents"].empty());
}

TEST_F(ControlTest, UnknownPathsAnswer404WithAMessage) {
  // The doubled slash is not folded into /projects. A valid token is sent so that the answer
  // cannot be a 401 for missing authorization.
  const auto result = Client().Get("//projects", Auth());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_FALSE(JsonOf(result).value("message", "").empty());
}

TEST_F(ControlTest, AStateCanBePinnedAndThenHolds) {
  const std::string id = UploadTask("invoice.pdf", "x", DemoProject());
  const auto pinned = Client().Put(("/_sim/tasks/" + id + "/state").c_str(),
                                   R"({"state":"pending:complete_client_action","client_action":"validation"})",
                                   "application/json");
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->status, 200);
  // Elsewhere in these tests 2000 ms is enough to carry a task through its timed steps. Five times
  // that must not move a pinned one.
  Advance(10000);
  const json listed = JsonOf(Client().Get("/tasks", Auth()))["tasks"][0];
  EXPECT_EQ(listed["state"], "pending:complete_client_action");
  EXPECT_EQ(listed["client_action"], "validation");

  // A body without a state is a bad request. The id in the next request is well formed but belongs
  // to no task, hence 404 and not 400.
  EXPECT_EQ(Client().Put(("/_sim/tasks/" + id + "/state").c_str(), R"({})", "application/json")->status, 400);
  EXPECT_EQ(Client().Put("/_sim/tasks/AAAAAAAAAAAAAAAAAAAAAA/state", R"({"state":"failed"})", "application/json")->status,
            404);
}

TEST_F(ControlTest, AHistoryOfFinishedTasksIsListedBeforeTheRecentOnesUntilAReset) {
  const std::string id = UploadTask("invoice.pdf", "x", DemoProject());
  const auto set = Client().Put("/_sim/history", json{{"finished", 3}, {"project_id", DemoProject()}}.dump(),
                                "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  const json all = JsonOf(Client().Get("/tasks", Auth()))["tasks"];
  ASSERT_EQ(all.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i]["state"], "completed");
    EXPECT_EQ(all[i]["project_id"], all[3]["project_id"]);
  }
  EXPECT_EQ(all[3]["id"], id);
  EXPECT_NE(all[0]["id"], all[1]["id"]);
  // Only listings that would show a finished task of that project show them.
  EXPECT_EQ(JsonOf(Client().Get("/tasks?state=pending:start_client_action&client_action=export", Auth()))["tasks"]
                .size(),
            0u);
  EXPECT_EQ(JsonOf(Client().Get("/tasks?state=completed", Auth()))["tasks"].size(), 3u);
  EXPECT_EQ(JsonOf(Client().Get(("/tasks?project_id=" + MailroomProject()).c_str(), Auth()))["tasks"].size(), 0u);

  EXPECT_EQ(Client().Put("/_sim/history", R"({"finished": -1, "project_id": "x"})", "application/json")->status,
            400);
  EXPECT_EQ(Client().Put("/_sim/history", R"({"finished": 1, "project_id": "nope"})", "application/json")->status,
            404);
  Client().Post("/_sim/reset", "", "application/json");
  EXPECT_EQ(JsonOf(Client().Get("/_sim/history"))["finished"], 0);
}

TEST_F(ControlTest, TimingCanBeChangedWhileRunning) {
  const std::string id = UploadTask("invoice.pdf", "x", MailroomProject());
  // The task is uploaded before the change and the clock is not advanced, so the new durations
  // must also apply to tasks that already exist. With both at 0 the task is completed at the next
  // look.
  const auto put = Client().Put("/_sim/timing", R"({"queued_ms": 0, "running_ms": 0})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(StateOf(id), "completed");
  // Zero is the lowest duration accepted; a negative one is refused.
  EXPECT_EQ(Client().Put("/_sim/timing", R"({"queued_ms": -1})", "application/json")->status, 400);
}

TEST_F(ControlTest, TheClockCanBeAdvancedOverHttp) {
  const std::string id = UploadTask("invoice.pdf", "x", MailroomProject());
  const auto advanced = Client().Post("/_sim/clock/advance", R"({"ms": 2000})", "application/json");
  ASSERT_TRUE(advanced);
  // The answer gives the clock's offset, which is exactly 2000 here because nothing else has moved
  // the clock in this test.
  EXPECT_EQ(JsonOf(advanced)["offset_ms"], 2000);
  EXPECT_EQ(StateOf(id), "completed");
  // The clock cannot be moved backwards over this interface.
  EXPECT_EQ(Client().Post("/_sim/clock/advance", R"({"ms": -5})", "application/json")->status, 400);
}

TEST_F(ControlTest, TaskDetailsAreFoundByEitherIdForm) {
  const std::string id = UploadTask("invoice.pdf", "x", DemoProject());
  // The lookup uses the long form, yet the answer names the task in the form that the upload
  // returned, so a client can compare ids as plain strings.
  const json byLong = SimTask(ParseSimId(id)->Long());
  EXPECT_EQ(byLong["id"], id);
  EXPECT_EQ(byLong["project_name"], "Demo project");
  EXPECT_EQ(byLong["outcome"], "normal");
  // 22 letters A parse as an id in short form that no task has, which gives 404. The word in the
  // next request is in neither form, which gives 400.
  EXPECT_EQ(Client().Get("/_sim/tasks/AAAAAAAAAAAAAAAAAAAAAA")->status, 404);
  EXPECT_EQ(Client().Get("/_sim/tasks/nonsense")->status, 400);
}

TEST_F(ControlTest, ResetStartsAfresh) {
  // The token is taken before the reset on purpose: the 401 below shows that it was forgotten.
  const httplib::Headers auth = Auth();
  UploadTask("invoice.pdf", "x", DemoProject());
  // Redeemed once before the reset, so that the same code has to answer 200 again afterwards.
  Client().Post("/clients/security_codes/redeem", R"({"code":"ABC123"})", "application/json");
  Client().Put("/_sim/faults", R"({"rules":[{"endpoint":"files","drop":1}]})", "application/json");

  ASSERT_EQ(Client().Post("/_sim/reset", "", "application/json")->status, 200);
  EXPECT_EQ(sim_->Services().tasks.Count(), 0u);
  EXPECT_EQ(Client().Get("/projects", auth)->status, 401);  // tokens are gone
  EXPECT_EQ(Client().Post("/clients/security_codes/redeem", R"({"code":"ABC123"})", "application/json")->status, 200);
  EXPECT_TRUE(JsonOf(Client().Get("/_sim/faults"))["rules"].empty());
  const json stats = JsonOf(Client().Get("/_sim/stats"));
  // The whole object is compared, so a counter left over from before the reset would fail the
  // test. The one projects request is the refused one with the old token, and there is no token
  // entry because Auth() is not called again.
  EXPECT_EQ(stats["requests"], json({{"projects", 1}, {"redeem", 1}}));  // only what came after the reset
}

TEST_F(ControlTest, TheApiAnswersForAnyHostName) {
  const std::string port = std::to_string(sim_->Port());
  for (const std::string& host : std::vector<std::string>{"api.localhost:" + port, "admin.localhost:" + port, "example.test"}) {
    httplib::Headers headers = Auth();
    // An explicit Host header replaces the one the client library would write itself, while the
    // connection still goes to the fixture's server. The last name has no port, so that shape is
    // covered too.
    headers.emplace("Host", host);
    EXPECT_EQ(Client().Get("/projects", headers)->status, 200) << host;
  }
}

}  // namespace
}  // namespace nolvo::cloudsim::testing
