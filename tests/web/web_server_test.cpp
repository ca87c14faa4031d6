// Browser mode over real HTTP: the access rules (token, Host, Origin), the operations, the event stream and the
// stop, against a HeadlessApp on a private configuration directory (signed in to the cloud simulator where the
// test needs the services).
#include "web/web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "../app/demo_setup.h"
#include "support/sim_process.h"
#include "logging/memory_core.h"
#include "support/test_support.h"
#include "web/web_access.h"
#include "web/web_mode.h"

namespace nolvo::web {
namespace {

using namespace std::chrono_literals;
using domain::Json;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
namespace stdfs = std::filesystem;

constexpr std::string_view kPage = "<!doctype html><title>the interface</title>";

StaticFiles FakeFiles() {
  return [](std::string_view path) -> std::optional<StaticFile> {
    if (path == "/index.html") return StaticFile{"text/html; charset=utf-8", kPage};
    if (path == "/assets/app.js") return StaticFile{"text/javascript; charset=utf-8", "console.log(1)"};
    return std::nullopt;
  };
}

class WebServerTest : public ::testing::Test {
 protected:
  void StartApp(const stdfs::path& configDir) {
    auto appDir = config::NewAppDirectoryInDir(configDir.string());
    ASSERT_TRUE(appDir);
    app = std::make_unique<app::HeadlessApp>(logging::Logger(log), *appDir);
    ASSERT_TRUE(app->Start(appCtx));
  }
  void StartWeb(const stdfs::path& configDir) {
    StartApp(configDir);
    auto started = WebMode::Start(*app, "127.0.0.1:0", printed, FakeFiles());
    ASSERT_TRUE(started) << started.error().Text();
    web = std::move(*started);
    port = web->Port();
    token = nolvo::testing::ReadFile(configDir / "web-token");
    token.erase(token.find_last_not_of('\n') + 1);
  }
  void TearDown() override {
    if (web) web->Stop();
    if (app) app->Stop();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers Auth() { return {{"Authorization", "Bearer " + token}}; }
  httplib::Result Post(const std::string& op, const std::string& body, httplib::Headers headers = {}) {
    auto c = Client();
    return c.Post(("/api/" + op).c_str(), headers, body, "application/json");
  }

  TempDir dir;
  std::shared_ptr<logging::MemoryCore> log = std::make_shared<logging::MemoryCore>(logging::Level::Debug);
  Context appCtx = Context::WithCancel(Context::Background());
  std::unique_ptr<app::HeadlessApp> app;
  std::unique_ptr<WebMode> web;
  std::ostringstream printed;
  int port = 0;
  std::string token;
};

TEST_F(WebServerTest, PrintsTheAddressWithTheTokenOnStandardOutputAndNeverInTheLog) {
  StartWeb(dir / "config");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(printed.str(), fmt::format("Web interface: http://127.0.0.1:{}/?token={}\n", port, token));
  EXPECT_EQ(log->AllText().find(token), std::string::npos);
  EXPECT_NE(log->AllText().find(fmt::format("Web interface listening on 127.0.0.1:{}", port)), std::string::npos);
}

TEST_F(WebServerTest, AsAServiceTheLineNamesTheTokenFileInsteadOfTheToken) {
  // A service's standard output goes to the system journal.
  StartApp(dir / "config");
  auto started = WebMode::Start(*app, "127.0.0.1:0", printed, FakeFiles(), AddressLine::WithoutToken);
  ASSERT_TRUE(started) << started.error().Text();
  web = std::move(*started);
  const std::string token = nolvo::testing::ReadFile(dir / "config" / "web-token");
  ASSERT_GE(token.size(), 64u);
  EXPECT_EQ(printed.str(), fmt::format("Web interface: http://127.0.0.1:{}/ (the access token is in {})\n",
                                       web->Port(), (dir / "config" / "web-token").string()));
  EXPECT_EQ(printed.str().find(token.substr(0, 64)), std::string::npos);
}

TEST_F(WebServerTest, RequestsWithoutTheTokenOrFromElsewhereAreRefusedWithNoData) {
  StartWeb(dir / "config");
  const std::string self = fmt::format("127.0.0.1:{}", port);
  const std::string bearer = "Bearer " + token;
  const std::string cookie = std::string(kAccessCookieName) + "=" + token;
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token, page", "GET", "/", {}, 401},
      {"no token, operation", "POST", "/api/IsLoggedIn", {}, 401},
      {"no token, events", "GET", "/api/events", {}, 401},
      {"no token, a file of the interface", "GET", "/assets/app.js", {}, 401},
      {"wrong bearer", "POST", "/api/IsLoggedIn", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
      {"token cut short", "POST", "/api/IsLoggedIn", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, 401},
      {"wrong cookie", "POST", "/api/IsLoggedIn", {{"Cookie", std::string(kAccessCookieName) + "=abc"}}, 401},
      {"wrong token in the address", "GET", "/?token=" + std::string(64, 'a'), {}, 401},
      {"token in the address of an operation", "POST", "/api/IsLoggedIn?token=" + token, {}, 401},
      {"foreign host",
       "POST",
       "/api/IsLoggedIn",
       {{"Authorization", bearer}, {"Host", fmt::format("evil.example:{}", port)}},
       403},
      {"foreign host, page with token",
       "GET",
       "/?token=" + token,
       {{"Host", fmt::format("evil.example:{}", port)}},
       403},
      {"loopback name on another port",
       "POST",
       "/api/IsLoggedIn",
       {{"Authorization", bearer}, {"Host", fmt::format("localhost:{}", port + 1)}},
       403},
      {"foreign origin", "POST", "/api/IsLoggedIn", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", "POST", "/api/IsLoggedIn", {{"Cookie", cookie}, {"Origin", "null"}}, 403},
      {"foreign origin, events", "GET", "/api/events", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, 403},
      {"foreign host, a file of the interface",
       "GET",
       "/assets/app.js",
       {{"Cookie", cookie}, {"Host", fmt::format("evil.example:{}", port)}},
       403},
      {"origin of another port",
       "POST",
       "/api/IsLoggedIn",
       {{"Cookie", cookie}, {"Origin", fmt::format("http://127.0.0.1:{}", port + 1)}},
       403},
      {"preflight from elsewhere",
       "OPTIONS",
       "/api/IsLoggedIn",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       403},
      {"bearer", "POST", "/api/IsLoggedIn", {{"Authorization", bearer}}, 200},
      {"cookie among others", "POST", "/api/IsLoggedIn", {{"Cookie", "a=b; " + cookie + "; c=d"}}, 200},
      {"own origin", "POST", "/api/IsLoggedIn", {{"Cookie", cookie}, {"Origin", "http://" + self}}, 200},
      {"localhost",
       "POST",
       "/api/IsLoggedIn",
       {{"Authorization", bearer}, {"Host", fmt::format("localhost:{}", port)}},
       200},
  };
  for (const Case& c : cases) {
    auto client = Client();
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    if (c.method == "POST") {
      req.body = "[]";
      req.set_header("Content-Type", "application/json");
    }
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    if (c.status != 200) {
      EXPECT_EQ(res->body.find("<title>"), std::string::npos) << c.name;
      EXPECT_FALSE(res->body.find("false") != std::string::npos) << c.name << ": " << res->body;
      EXPECT_FALSE(res->has_header("Set-Cookie")) << c.name;
    } else {
      EXPECT_EQ(res->body, "false") << c.name;
    }
    for (const auto& [key, value] : res->headers) {
      EXPECT_FALSE(key.starts_with("Access-Control-")) << c.name << ": " << key;
    }
  }
}

TEST_F(WebServerTest, ThePageOpenedWithItsTokenSetsAStrictCookieAndDropsTheTokenFromItsAddress) {
  StartWeb(dir / "config");
  auto client = Client();
  auto opened = client.Get(("/?token=" + token).c_str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), "/");
  const std::string setCookie = opened->get_header_value("Set-Cookie");
  EXPECT_EQ(setCookie, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kAccessCookieName, token));

  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/", std::string(kPage)}, {"/index.html", std::string(kPage)}, {"/assets/app.js", "console.log(1)"}}) {
    auto res = client.Get(path.c_str(), {{"Cookie", cookie}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, expected) << path;
  }
  auto page = client.Get("/", {{"Cookie", cookie}});
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  auto missing = client.Get("/nothing.js", {{"Cookie", cookie}});
  EXPECT_EQ(missing->status, 404);
}

TEST_F(WebServerTest, OperationsAnswerTheirJsonOrAnErrorObject) {
  StartWeb(dir / "config");
  nolvo::testing::WriteFile(dir / "file.txt", "x");
  struct Case {
    std::string op, body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"IsLoggedIn", "", 200, "false"},
      {"DirectoryExists", Json::array({dir.str()}).dump(), 200, "true"},
      {"DirectoryExists", Json::array({(dir / "missing").string()}).dump(), 200, "false"},
      {"GetEvents", "[]", 200, "null"},
      {"GetTriggers", "[]", 422, Json{{"error", app::ErrServicesNotReady.Text()}}.dump()},
      {"SelectFolder", "[]", 422,
       Json{{"error", "there is no folder chooser in this interface; type the folder's path instead"}}.dump()},
      {"GetEvent", R"(["x"])", 422, Json{{"error", "invalid entity ID"}}.dump()},
      {"GetTriggers", "[", 422, ""},
      {"NoSuchOperation", "[]", 404, Json{{"error", "unknown operation \"NoSuchOperation\""}}.dump()},
  };
  for (const Case& c : cases) {
    auto res = Post(c.op, c.body, Auth());
    ASSERT_TRUE(res) << c.op;
    EXPECT_EQ(res->status, c.status) << c.op << " " << c.body << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << c.op;
    if (!c.answer.empty()) {
      EXPECT_EQ(res->body, c.answer) << c.op << " " << c.body;
    } else {
      EXPECT_TRUE(Json::parse(res->body)["error"].is_string()) << res->body;
    }
  }
  // Only POST reaches an operation.
  auto got = Client().Get("/api/IsLoggedIn", Auth());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 404);
}

// Reads the event stream on its own thread until `wanted` has arrived or the stream ends.
struct StreamReader {
  std::string text;
  std::mutex mu;
  std::atomic<bool> ended = false;
  std::atomic<int> status = 0;
  std::thread thread;

  void Open(int port, const std::string& token) {
    thread = std::thread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30, 0);
      auto res = c.Get("/api/events", {{"Authorization", "Bearer " + token}}, [&](const char* data, std::size_t n) {
        std::lock_guard lock(mu);
        text.append(data, n);
        return true;
      });
      if (res) status = res->status;
      ended = true;
    });
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  ~StreamReader() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(WebServerTest, AnAgentStatusChangeReachesEveryEventStreamAndTheStopEndsThem) {
  auto sim = std::make_unique<nolvo::testing::SimProcess>(std::vector<std::string>{"--step-ms", "0"}, dir.path());
  ASSERT_TRUE(sim->Running()) << sim->Stderr();
  const auto setup = nolvo::testing::DemoSetup::Write(dir.path(), sim->Url());
  // The trigger starts switched off, so that switching it on is the change the streams hear of.
  nolvo::testing::WriteFile(setup.configDir / "trigger-folders.yaml", "folders: []\n");
  StartWeb(setup.configDir);

  StreamReader first, second;
  first.Open(port, token);
  second.Open(port, token);
  ASSERT_TRUE(WaitFor([&] {
    return first.Text().find(": connected") != std::string::npos &&
           second.Text().find(": connected") != std::string::npos;
  }));
  auto triggers = Post("GetTriggers", "[]", Auth());
  ASSERT_TRUE(triggers);
  ASSERT_EQ(triggers->status, 200) << triggers->body;
  Json trigger = Json::parse(triggers->body).at(0);
  trigger["enabled"] = true;
  trigger["folder"] = setup.triggerFolder.string();
  auto saved = Post("SaveTrigger", Json::array({trigger}).dump(), Auth());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;

  for (StreamReader* reader : {&first, &second}) {
    EXPECT_TRUE(WaitFor([&] {
      return reader->Text().find("event: triggersUpdated\ndata: triggersUpdated\n\n") != std::string::npos;
    })) << reader->Text();
  }

  // A kept-alive idle connection and the open streams do not hold the stop up.
  auto idle = Client();
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Post("/api/IsLoggedIn", Auth(), "[]", "application/json"));
  const auto before = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { web->Stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  std::cout << "[ stop     ] "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count()
            << " ms with two open event streams and an idle connection\n";
  EXPECT_TRUE(WaitFor([&] { return first.ended && second.ended; }));
  EXPECT_FALSE(Client().Post("/api/IsLoggedIn", Auth(), "[]", "application/json"));
}

TEST(WebTokenTest, MadeOnceWithOwnerOnlyAccessAndRepairedWhenBroken) {
  TempDir dir;
  const config::AppDirectory appDir(dir.str());
  const auto path = dir / "web-token";
  auto first = LoadOrCreateWebToken(appDir);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(*LoadOrCreateWebToken(appDir), *first);

  // Readable by others: kept, but made private.
  stdfs::permissions(path, stdfs::perms::group_read | stdfs::perms::others_read, stdfs::perm_options::add);
  EXPECT_EQ(*LoadOrCreateWebToken(appDir), *first);
  EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // Too short or not a token: replaced by a new one.
  for (const char* broken : {"", "abc\n", "not a token at all, not at all, not at all, not at all!!"}) {
    nolvo::testing::WriteFile(path, broken);
    auto replaced = LoadOrCreateWebToken(appDir);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 64u) << broken;
    EXPECT_NE(*replaced, *first);
  }
  // Two directories never share a token.
  TempDir other;
  EXPECT_NE(*LoadOrCreateWebToken(config::AppDirectory(other.str())), *LoadOrCreateWebToken(appDir));
}

TEST(WebAddressTest, HostAndPortForms) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:9000", true, "::1", 9000},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"127.0.0.1", false, "", 0},
      {":8080", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"::1:8080", false, "", 0},
      {"host:80x", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    auto parsed = ParseWebAddress(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
    if (parsed && c.ok) {
      EXPECT_EQ(parsed->host, c.host) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
    }
  }
  EXPECT_EQ(ParseWebAddress("[::1]:0")->Authority(4000), "[::1]:4000");
}

TEST(AccessPolicyTest, TheAddressTheConnectionCameInOnCountsAsOwnWhenListeningOnAllAddresses) {
  const AccessPolicy policy(std::string(64, 'a'), WebAddress{"0.0.0.0", 0}, 8080);
  EXPECT_TRUE(policy.HostAllowed("192.168.1.20:8080", "192.168.1.20"));
  EXPECT_TRUE(policy.HostAllowed("192.168.1.20:8080", "::ffff:192.168.1.20"));
  EXPECT_TRUE(policy.HostAllowed("LOCALHOST:8080", "127.0.0.1"));
  EXPECT_TRUE(policy.HostAllowed("[::1]:8080", "::1"));
  EXPECT_FALSE(policy.HostAllowed("rebound.example:8080", "192.168.1.20"));
  EXPECT_FALSE(policy.HostAllowed("192.168.1.21:8080", "192.168.1.20"));
  EXPECT_FALSE(policy.HostAllowed("", "192.168.1.20"));
  EXPECT_FALSE(policy.HostAllowed("localhost", "127.0.0.1"));  // port 80 implied
}

}  // namespace
}  // namespace nolvo::web
