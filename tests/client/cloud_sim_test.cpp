// The whole cloud client against the simulator program: sign-in by code, projects, upload, export, download,
// the shared token of concurrent calls, and repeated attempts after injected faults.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "client/auth_service.h"
#include "client/api_client.h"
#include "support/sim_process.h"
#include "client/security_code_redeemer.h"
#include "net/curl_http_client.h"
#include "support/test_support.h"

namespace nolvo::client {
namespace {

using nolvo::testing::SimProcess;

// Runs the client library end to end over real loopback HTTP against a simulator process. Each
// test gets a fresh fixture, so its simulator's tasks, faults and request counts start from
// nothing. A test acts through a client built by Api() or from redeemed credentials, then checks
// both what the client returned and what the simulator recorded, read through its "/_sim/" paths.
// Faults and history have to be set through those paths before the client call they are meant to
// affect.
class CloudSimTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on to use the address
  // of a simulator that did not start.
  void SetUp() override { ASSERT_TRUE(sim.Running()); }

  // An empty url selects the running simulator. The returned client holds a hook that captures
  // this fixture, so it must not outlive the test.
  ApiClient Api(std::string url = "", std::string id = "demo-client", std::string secret = "demo-secret") {
    ApiClientOptions options;
    // Replaces the wait between attempts: it counts the pause and returns at once, so retry tests
    // take no real time. Returning false lets the next attempt go ahead.
    options.retry.pause = [this](const Context&, std::chrono::nanoseconds) {
      ++pauses;
      return false;
    };
    return NewApiClient(platform, url.empty() ? sim.ApiUrl() : url, id, secret, 0, nullptr, NOLVO_VERSION, options);
  }

  // Declared first and so destroyed last: the process is still there while the members below are
  // torn down.
  SimProcess sim{{"--step-ms", "0"}};
  std::shared_ptr<net::HttpDoer> platform = std::make_shared<net::CurlHttpClient>();
  // Atomic because one client may be called from several threads, and each of them can reach the
  // pause hook.
  std::atomic<int> pauses{0};
  Context ctx = Context::Background();
};

TEST_F(CloudSimTest, SignInUploadExportAndDownload) {
  // Sign in the way the application does: contexts file, administration address, code.
  nolvo::testing::TempDir dir;
  nolvo::testing::WriteFile(dir / "contexts.yaml", "current-context: live\ncontexts:\n- name: live\n  url: " +
                                                       sim.ApiUrl() + "\n  id: \"\"\n  secret: \"\"\n");
  auto store = persistence::APIContextsStore::NewAPIContextsStore(config::AppDirectory(dir.str()));
  ASSERT_TRUE(store.has_value());
  client::AuthService auth(
      **store, logging::Logger(),
      std::make_unique<SecurityCodeRedeemer>(NewSignInChain(platform, NOLVO_VERSION), AdminBaseUrl(sim.ApiUrl())));
  ASSERT_TRUE(auth.RedeemCode("ABC123").has_value());
  ASSERT_TRUE(auth.IsLoggedIn());
  const auto context = *auth.CurrentContext();
  EXPECT_EQ(context.URL, sim.ApiUrl());
  // Built from the redeemed context instead of Api()'s default credentials, so every later step
  // also proves that the sign-in produced usable ones.
  ApiClient api = Api(context.URL, context.ClientID, context.ClientSecret);

  auto projects = api.Projects->List(ctx);
  ASSERT_TRUE(projects.has_value()) << projects.error().Text();
  ASSERT_EQ(projects->size(), 2u);
  const domain::Project& demo = (*projects)[0];
  EXPECT_EQ(demo.Name, "Demo project");
  ASSERT_EQ(demo.Triggers->size(), 1u);
  EXPECT_EQ((*demo.Triggers)[0].Name, "Default");
  ASSERT_EQ(demo.Exporters->size(), 1u);
  EXPECT_TRUE((*projects)[1].Triggers->empty());

  const std::string content = "%PDF-1.4 invoice\n%%EOF";
  // The space and the ampersand in the name are deliberate: both need escaping in the tags header
  // checked below.
  nolvo::testing::WriteFile(dir / "a b&c.pdf", content);
  auto file = ioutils::FileStream::Open((dir / "a b&c.pdf").string());
  const UploadFileInfo info{.Path = "/data/in/a b&c.pdf", .Name = "a b&c.pdf",
                            .Created = Time::FromUnix(1'700'000'000, 0, 0), .Modified = Time::FromUnix(1'700'000'001, 0, 0)};
  const std::string projectId = (*demo.Triggers)[0].ID.ProjectId.String();
  auto task = api.Tasks->Create(ctx, *file, info, projectId);
  ASSERT_TRUE(task.has_value()) << task.error().Text();
  EXPECT_EQ(task->ProjectID, projectId);

  const auto detail = sim.Call("GET", "/_sim/tasks/" + task->ID.String());
  ASSERT_FALSE(detail.is_null());
  // Values are form-encoded: a space becomes "+", "&" becomes "%26" and "/" becomes "%2F". An
  // unescaped "&" would split the file name into two tags.
  EXPECT_EQ(detail["tags_header"], "task_name=a+b%26c.pdf&file_name=a+b%26c.pdf&file_path=%2Fdata%2Fin%2Fa+b%26c.pdf"
                                   "&file_created_time=1700000000&file_modified_time=1700000001");
  EXPECT_EQ(detail["chunked"], true);
  EXPECT_EQ(detail["size"], content.size());
  EXPECT_EQ(detail["user_agent"], "nolvo-filesystem-agent/" NOLVO_VERSION);

  std::vector<Task> waiting;
  // The task need not be ready for export right after the upload, so the list is polled. A failed
  // listing counts as empty and is simply tried again.
  ASSERT_TRUE(nolvo::testing::WaitFor([&] {
    auto listed = api.Tasks->ListForExport(ctx);
    waiting = listed ? *listed : std::vector<Task>{};
    return !waiting.empty();
  }));
  ASSERT_EQ(waiting[0].ID, task->ID);
  EXPECT_EQ(waiting[0].ClientAction, "export");

  auto spec = api.Tasks->StartExport(ctx, task->ID);
  ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  ASSERT_TRUE(spec->Documents.has_value());
  std::string downloaded;
  for (const auto& document : *spec->Documents) {
    for (const auto& f : document.Files.value_or(std::vector<domain::FileExportSpec>{})) {
      // Files whose source is "content" are skipped; the others are fetched by their URL. If
      // nothing were fetched, downloaded would stay empty and the comparison below would fail.
      if (f.Source != "content") {
        auto bytes = api.Tasks->GetFileContent(ctx, f.URL);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
        downloaded = *bytes;
      }
    }
  }
  EXPECT_EQ(downloaded, content);
  ASSERT_TRUE(api.Tasks->CompleteExport(ctx, task->ID).has_value());
  EXPECT_EQ(sim.Call("GET", "/_sim/tasks/" + task->ID.String())["state"], "completed");

  auto all = api.Tasks->List(ctx);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].State, "completed");
}

TEST_F(CloudSimTest, ALongHistoryOfFinishedTasksIsReadAndOnlyTheTasksAskedAboutAreKept) {
  ApiClient api = Api();
  const std::string demo = "8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4";
  // Seeds 5000 finished tasks ahead of the upload, so the full list must hold 5000 + 1 = 5001
  // entries with the new task last.
  ASSERT_FALSE(sim.Call("PUT", "/_sim/history", {{"finished", 5000}, {"project_id", demo}}).is_null());
  nolvo::testing::TempDir dir;
  nolvo::testing::WriteFile(dir / "a.pdf", "%PDF-1.4\n%%EOF");
  auto file = ioutils::FileStream::Open((dir / "a.pdf").string());
  auto task = api.Tasks->Create(ctx, *file, UploadFileInfo{.Path = "/in/a.pdf", .Name = "a.pdf"},
                                domain::NewEntityIdFrom(demo)->String());
  ASSERT_TRUE(task.has_value()) << task.error().Text();

  auto all = api.Tasks->List(ctx);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  ASSERT_EQ(all->size(), 5001u);
  EXPECT_EQ(all->back().ID, task->ID) << "the past comes first";
  auto asked = api.Tasks->List(ctx, [&](const Task& t) { return t.ID == task->ID; });
  ASSERT_TRUE(asked.has_value()) << asked.error().Text();
  ASSERT_EQ(asked->size(), 1u);
  EXPECT_EQ((*asked)[0].ID, task->ID);
  // A filter that rejects everything gives a successful empty list, not an error.
  auto none = api.Tasks->ListForExport(ctx, [](const Task&) { return false; });
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

TEST_F(CloudSimTest, TenConcurrentCallsCauseOneTokenRequestAndShareItsHeader) {
  ApiClient api = Api();
  // The count must equal the number of threads started below: with fewer arrivals all of them
  // would wait forever.
  std::latch start(10);
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 10; ++i) {
    // std::launch::async is required. A deferred call would run only inside get(), and the first
    // one would block at the latch with nobody left to release it.
    calls.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return api.Tasks->List(ctx).has_value();
    }));
  }
  // get() waits for each call, so the statistics are read only after all ten have finished.
  for (auto& c : calls) EXPECT_TRUE(c.get());

  const auto stats = sim.Call("GET", "/_sim/stats");
  EXPECT_EQ(stats["token_requests"], 1);
  EXPECT_EQ(stats["requests"]["tasks.list"], 10);
  EXPECT_EQ(stats["distinct_authorization_headers"], 1);
}

TEST_F(CloudSimTest, InjectedFaultsAreRepeatedUntilTheAttemptsRunOut) {
  ApiClient api = Api();
  // Three failures and then success: attempts 1 to 3 get 503, each followed by a pause, and
  // attempt 4 succeeds.
  ASSERT_FALSE(sim.Call("PUT", "/_sim/faults",
                           {{"rules", {{{"endpoint", "tasks.list"}, {"fail_next", 3}, {"fail_next_status", 503}}}}})
                   .is_null());
  auto recovered = api.Tasks->List(ctx);
  EXPECT_TRUE(recovered.has_value()) << recovered.error().Text();
  EXPECT_EQ(pauses, 3);

  // One failure more than before uses up all four attempts, so the caller sees the last status,
  // 408, and the simulator counts exactly 4 requests.
  ASSERT_FALSE(sim.Call("PUT", "/_sim/faults",
                           {{"rules", {{{"endpoint", "projects"}, {"fail_next", 4}, {"fail_next_status", 408}}}}})
                   .is_null());
  auto failed = api.Projects->List(ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "unexpected HTTP response 408");
  EXPECT_EQ(sim.Call("GET", "/_sim/stats")["requests"]["projects"], 4);
}

TEST_F(CloudSimTest, WrongCredentialsFailWithTheServicesMessage) {
  // Building the client does not report the bad secret; it shows up at the first API call, when a
  // token is requested.
  ApiClient api = Api("", "demo-client", "wrong");
  auto result = api.Projects->List(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Text().starts_with("An error occurred when requesting an authentication token: "))
      << result.error().Text();
  // The secret sent was "wrong", so this checks that the error text does not repeat it.
  EXPECT_EQ(result.error().Text().find("wrong"), std::string::npos);
}

}  // namespace
}  // namespace nolvo::client
