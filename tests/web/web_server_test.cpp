// Browser mode over real HTTP: the access rules (token, Host, Origin), the operations, the event stream, the
// limits that keep clients without the token from costing the agent more than a bounded amount, and the stop,
// against a HeadlessApp on a private configuration directory (signed in to the cloud simulator where the test
// needs the services).
#include "web/web_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // In the fragment, which a browser never sends: no server log, proxy or history of requests sees it.
  EXPECT_EQ(printed.str(), fmt::format("Web interface: http://127.0.0.1:{}/#token={}\n", port, token));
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

TEST_F(WebServerTest, CallsNeedTheBearerTokenAndEverythingNeedsTheOwnHostAndOrigin) {
  StartWeb(dir / "config");
  const std::string self = fmt::format("127.0.0.1:{}", port);
  const std::string bearer = "Bearer " + token;
  const std::string page(kPage);
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    int status;
    std::string body;  // of a 200
  };
  const std::vector<Case> cases = {
      // The interface's files hold no data: anyone on the machine may load them.
      {"page without token", "GET", "/", {}, 200, page},
      {"a file of the interface without token", "GET", "/assets/app.js", {}, 200, "console.log(1)"},
      {"the old address with ?token= is just the page", "GET", "/?token=" + token, {}, 200, page},
      {"no token, operation", "POST", "/api/IsLoggedIn", {}, 401, ""},
      {"no token, events", "GET", "/api/events", {}, 401, ""},
      {"wrong bearer", "POST", "/api/IsLoggedIn", {{"Authorization", "Bearer " + std::string(64, '0')}}, 401, ""},
      {"token cut short", "POST", "/api/IsLoggedIn", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, 401, ""},
      {"token without the Bearer word", "POST", "/api/IsLoggedIn", {{"Authorization", token}}, 401, ""},
      // Cookies go to every port of the host, so the token never travels in one.
      {"the token as the old cookie", "POST", "/api/IsLoggedIn", {{"Cookie", "nolvo_web_token=" + token}}, 401, ""},
      {"token in the address of an operation", "POST", "/api/IsLoggedIn?token=" + token, {}, 401, ""},
      {"foreign host",
       "POST",
       "/api/IsLoggedIn",
       {{"Authorization", bearer}, {"Host", fmt::format("evil.example:{}", port)}},
       403,
       ""},
      {"foreign host, page", "GET", "/", {{"Host", fmt::format("evil.example:{}", port)}}, 403, ""},
      {"foreign host, a file of the interface",
       "GET",
       "/assets/app.js",
       {{"Host", fmt::format("evil.example:{}", port)}},
       403,
       ""},
      {"loopback name on another port",
       "POST",
       "/api/IsLoggedIn",
       {{"Authorization", bearer}, {"Host", fmt::format("localhost:{}", port + 1)}},
       403,
       ""},
      {"foreign origin",
       "POST",
       "/api/IsLoggedIn",
       {{"Authorization", bearer}, {"Origin", "http://evil.example"}},
       403,
       ""},
      {"null origin", "POST", "/api/IsLoggedIn", {{"Authorization", bearer}, {"Origin", "null"}}, 403, ""},
      {"foreign origin, events",
       "GET",
       "/api/events",
       {{"Authorization", bearer}, {"Origin", "http://evil.example"}},
       403,
       ""},
      {"foreign origin, page", "GET", "/", {{"Origin", "http://evil.example"}}, 403, ""},
      {"origin of another port",
       "POST",
       "/api/IsLoggedIn",
       {{"Authorization", bearer}, {"Origin", fmt::format("http://127.0.0.1:{}", port + 1)}},
       403,
       ""},
      {"preflight from elsewhere",
       "OPTIONS",
       "/api/IsLoggedIn",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       403,
       ""},
      {"bearer", "POST", "/api/IsLoggedIn", {{"Authorization", bearer}}, 200, "false"},
      {"own origin",
       "POST",
       "/api/IsLoggedIn",
       {{"Authorization", bearer}, {"Origin", "http://" + self}},
       200,
       "false"},
      {"localhost",
       "POST",
       "/api/IsLoggedIn",
       {{"Authorization", bearer}, {"Host", fmt::format("localhost:{}", port)}},
       200,
       "false"},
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
    } else {
      EXPECT_EQ(res->body, c.body) << c.name;
    }
    EXPECT_FALSE(res->has_header("Set-Cookie")) << c.name;
    for (const auto& [key, value] : res->headers) {
      EXPECT_FALSE(key.starts_with("Access-Control-")) << c.name << ": " << key;
    }
  }
}

TEST_F(WebServerTest, TheInterfaceFilesComeWithTheirTypeAndTheirProtections) {
  StartWeb(dir / "config");
  auto client = Client();
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"/", std::string(kPage)}, {"/index.html", std::string(kPage)}, {"/assets/app.js", "console.log(1)"}}) {
    auto res = client.Get(path.c_str());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, expected) << path;
  }
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(client.Get("/assets/app.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  auto missing = client.Get("/nothing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto head = client.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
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
  std::atomic<bool> quit = false;
  std::atomic<int> status = 0;
  std::thread thread;

  void Open(int port, const std::string& token) {
    thread = std::thread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30, 0);
      auto res = c.Get("/api/events", {{"Authorization", "Bearer " + token}}, [&](const char* data, std::size_t n) {
        std::lock_guard lock(mu);
        text.append(data, n);
        return !quit.load();
      });
      if (res) status = res->status;
      ended = true;
    });
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  // A test that fails early leaves the stream open: the next keep-alive ends the read.
  ~StreamReader() {
    quit = true;
    if (thread.joinable()) thread.join();
  }
};

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

constexpr std::string_view kOpening = "retry: 2000\n: connected\n\nevent: triggersUpdated\ndata: triggersUpdated\n\n";
constexpr std::string_view kUpdated = "event: triggersUpdated\ndata: triggersUpdated\n\n";

TEST_F(WebServerTest, EveryStreamOpensWithAChangeAndAnyNumberOfStreamsHearTheNextOneAndTheStopEndsThem) {
  auto sim = std::make_unique<nolvo::testing::SimProcess>(std::vector<std::string>{"--step-ms", "0"}, dir.path());
  ASSERT_TRUE(sim->Running()) << sim->Stderr();
  const auto setup = nolvo::testing::DemoSetup::Write(dir.path(), sim->Url());
  // The trigger starts switched off, so that switching it on is the change the streams hear of.
  nolvo::testing::WriteFile(setup.configDir / "trigger-folders.yaml", "folders: []\n");
  StartWeb(setup.configDir);

  // More streams than a browser's tabs usually hold, and more than the server ever had threads.
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < 24; ++i) {
    readers.push_back(std::make_unique<StreamReader>());
    readers.back()->Open(port, token);
  }
  // A page that (re)connects hears of a change first, so it reloads whatever it missed while it was away.
  for (auto& reader : readers) {
    ASSERT_TRUE(WaitFor([&] { return reader->Text().size() >= kOpening.size(); }, 20s)) << reader->Text();
    EXPECT_TRUE(reader->Text().starts_with(kOpening)) << reader->Text();
  }
  auto triggers = Post("GetTriggers", "[]", Auth());
  ASSERT_TRUE(triggers);
  ASSERT_EQ(triggers->status, 200) << triggers->body;
  Json trigger = Json::parse(triggers->body).at(0);
  trigger["enabled"] = true;
  trigger["folder"] = setup.triggerFolder.string();
  auto saved = Post("SaveTrigger", Json::array({trigger}).dump(), Auth());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;

  for (auto& reader : readers) {
    EXPECT_TRUE(WaitFor([&] { return Count(reader->Text(), kUpdated) >= 2; })) << reader->Text();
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
            << " ms with 24 open event streams and an idle connection\n";
  EXPECT_TRUE(
      WaitFor([&] { return std::ranges::all_of(readers, [](const auto& reader) { return reader->ended.load(); }); }));
  EXPECT_FALSE(Client().Post("/api/IsLoggedIn", Auth(), "[]", "application/json"));
}

TEST_F(WebServerTest, AnOpenStreamSendsKeepAlivesAndAnEventArrivesOnceForManyChanges) {
  // A server of its own, with a short keep-alive and the bridge's events sent by hand.
  StartApp(dir / "config");
  app::BridgeDispatcher bridge(*app, logging::Logger(log));
  StreamReader reader;  // outlives the server, whose stop ends the stream
  WebServer server(
      bridge, logging::Logger(log),
      WebServerOptions{
          .address = {"127.0.0.1", 0}, .token = std::string(64, 'b'), .files = FakeFiles(), .keepAlive = 300ms});
  ASSERT_TRUE(server.Start());
  port = server.Port();
  reader.Open(port, std::string(64, 'b'));
  ASSERT_TRUE(WaitFor([&] { return Count(reader.Text(), ": keep-alive\n\n") >= 2; })) << reader.Text();
  EXPECT_TRUE(reader.Text().starts_with(kOpening)) << reader.Text();
  EXPECT_EQ(Count(reader.Text(), kUpdated), 1u) << reader.Text();
  server.Stop();
  EXPECT_TRUE(WaitFor([&] { return reader.ended.load(); }));
}

// A bare TCP connection, for clients that do not behave: they send too much, too slowly or nothing at all. Every
// call is bounded in time, so a server that never answers fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  // False once the server has closed the connection.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whether something (an answer or the end) has arrived within `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // Reads until the server closes the connection (true) or nothing arrives for `wait` (false); keeps the text.
  bool ReadToEnd(std::chrono::milliseconds wait = 10s) {
    char buffer[16384];
    while (Readable(wait)) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }
  const std::string& Received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

TEST_F(WebServerTest, AHeaderFloodIsCutOffWithinAFewTensOfKiBWhileASignedInCallIsAnswered) {
  StartWeb(dir / "config");
  // Sixteen connections, each offering 20 MB of header lines without the token.
  constexpr std::size_t kOffered = 20 * 1024 * 1024;
  std::vector<std::size_t> taken(16, 0);
  std::vector<std::string> answers(16);
  std::vector<std::thread> floods;
  std::atomic<int> running = 16, begun = 0;
  std::atomic<bool> called{false};
  for (std::size_t i = 0; i < taken.size(); ++i) {
    floods.emplace_back([&, i] {
      RawClient flood(port);
      std::string lines;
      for (int j = 0; j < 200; ++j) lines += "a:b\r\n";
      if (flood.Connected() && flood.Send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port))) {
        // Every flood holds a half-sent request until the signed-in call has been answered: a server that is
        // cut off quickly could otherwise have ended them all before that call was made.
        ++begun;
        WaitFor([&] { return called.load(); }, 20s);
        while (taken[i] < kOffered && flood.Send(lines)) {
          taken[i] += lines.size();
          if (flood.Readable(0ms)) break;
        }
      }
      flood.ReadToEnd();
      answers[i] = flood.Received();
      --running;
    });
  }
  int answered = 0;
  auto call = [&] {
    auto res = Post("IsLoggedIn", "[]", Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    ++answered;
  };
  EXPECT_TRUE(WaitFor([&] { return begun + (16 - running) == 16; }, 20s));
  call();
  called = true;
  while (running > 0) call();
  for (auto& flood : floods) flood.join();
  EXPECT_GT(answered, 0);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    // What the kernel's buffers held besides the server's few tens of KiB: far below what was offered.
    EXPECT_LT(taken[i], 8u * 1024 * 1024) << "flood " << i;
    if (!answers[i].empty()) {
      EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 431")) << answers[i].substr(0, 200);
    }
  }
  // Nor do they write into the agent's log, which they could otherwise fill.
  EXPECT_EQ(log->AllText().find("Web server:"), std::string::npos) << log->AllText();
}

TEST_F(WebServerTest, SlowAndIdleClientsAreCutOffAndDoNotHoldASignedInCallUp) {
  StartWeb(dir / "config");
  // The token holder's open page: its event stream is never what makes room for new connections.
  StreamReader page;
  page.Open(port, token);
  ASSERT_TRUE(WaitFor([&] { return page.Text().starts_with(kOpening); })) << page.Text();
  // Three hundred connections that send nothing: more than one address may hold, so the oldest make room.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  // Sixteen that send a header line every 200 ms: each line is activity, only a deadline for the whole head ends
  // them. They would go on for a minute.
  std::vector<int> linesSent(16, 0);
  std::vector<char> cutOff(16, 0);
  std::vector<std::thread> slow;
  for (std::size_t i = 0; i < linesSent.size(); ++i) {
    slow.emplace_back([&, i] {
      RawClient client(port);
      if (!client.Send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port))) return;
      while (linesSent[i] < 300 && client.Send("x-slow: 1\r\n")) {
        ++linesSent[i];
        // The pause between lines, which also notices the server's close at once.
        if (client.Readable(200ms)) break;
      }
      cutOff[i] = client.ReadToEnd();
    });
  }
  std::int64_t slowest = 0;
  for (int i = 0; i < 10; ++i) {
    const auto before = std::chrono::steady_clock::now();
    auto res = Post("IsLoggedIn", "[]", Auth());
    ASSERT_TRUE(res) << "call " << i;
    EXPECT_EQ(res->status, 200);
    slowest = std::max<std::int64_t>(
        slowest,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count());
  }
  std::cout << "[ answer   ] slowest of 10 signed-in calls: " << slowest
            << " ms, beside 300 idle and 16 slow connections\n";

  // No address holds more than its share of connections for long.
  int open = 0;
  for (auto& client : idle) open += client->ReadToEnd(0ms) ? 0 : 1;
  EXPECT_LE(open, WebServerLimits{}.connectionsPerAddress);
  for (auto& thread : slow) thread.join();
  for (std::size_t i = 0; i < linesSent.size(); ++i) {
    EXPECT_TRUE(cutOff[i]) << "slow client " << i;
    EXPECT_LT(linesSent[i], 300) << "slow client " << i;
  }
  // And the idle ones that were left have met the deadline too.
  for (auto& client : idle) EXPECT_TRUE(client->ReadToEnd(20s));
  EXPECT_FALSE(page.ended);
  web->Stop();
  EXPECT_TRUE(WaitFor([&] { return page.ended.load(); }));
}

TEST_F(WebServerTest, BodiesAreLimitedWhateverTheirEncoding) {
  StartWeb(dir / "config");
  const std::string head = fmt::format(
      "POST /api/DirectoryExists HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Connection: close\r\n",
      port);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string args = Json::array({dir.str()}).dump();
  auto chunked = [](std::string_view body, std::size_t chunk) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const auto part = body.substr(at, chunk);
      out += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    }
    return out + "0\r\n\r\n";
  };
  // A valid array padded with spaces up to `size` bytes.
  auto padded = [&](std::size_t size) { return args + std::string(size - args.size(), ' '); };
  constexpr std::size_t kLimit = 8 * 1024 * 1024;
  struct Case {
    std::string name, request;
    std::string answer;  // the status line's start, or "" for a connection closed without an answer
  };
  const std::vector<Case> cases = {
      {"chunked, small", head + auth + "Transfer-Encoding: chunked\r\n\r\n" + chunked(args, 4), "HTTP/1.1 200"},
      {"chunked, just at the limit",
       head + auth + "Transfer-Encoding: chunked\r\n\r\n" + chunked(padded(kLimit), 65536), "HTTP/1.1 200"},
      {"chunked, over the limit",
       head + auth + "Transfer-Encoding: chunked\r\n\r\n" + chunked(padded(kLimit + 1), 65536), ""},
      {"chunked, forty MiB", head + auth + "Transfer-Encoding: chunked\r\n\r\n" + chunked(padded(40 << 20), 1 << 20),
       ""},
      {"length over the limit, refused before the body",
       head + auth + fmt::format("Content-Length: {}\r\n\r\n", kLimit + 1), "HTTP/1.1 413"},
      {"length at the limit", head + auth + fmt::format("Content-Length: {}\r\n\r\n", kLimit) + padded(kLimit),
       "HTTP/1.1 200"},
      {"no token, chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(padded(kLimit + 1), 65536),
       "HTTP/1.1 401"},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.Connected()) << c.name;
    (void)client.Send(c.request);  // may fail part-way: the server has stopped reading
    EXPECT_TRUE(client.ReadToEnd(20s)) << c.name;
    if (c.answer.empty()) {
      EXPECT_EQ(client.Received().find("HTTP/1.1 200"), std::string::npos) << c.name << ": " << client.Received();
    } else {
      EXPECT_TRUE(client.Received().starts_with(c.answer)) << c.name << ": " << client.Received().substr(0, 200);
    }
  }
}

TEST_F(WebServerTest, ListeningBeyondLoopbackWarnsThatTheTrafficIsNotEncrypted) {
  StartApp(dir / "config");
  struct Case {
    std::string address;
    bool warns;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:0", false}, {"localhost:0", false}, {"0.0.0.0:0", true}}) {
    std::ostringstream out, err;
    auto started = WebMode::Start(*app, c.address, out, FakeFiles(), AddressLine::WithToken, err);
    ASSERT_TRUE(started) << c.address << ": " << started.error().Text();
    const std::string warning = fmt::format(
        "the web interface on {} is not encrypted: its traffic, the access token included, crosses the "
        "network in the clear; keep it on 127.0.0.1 and reach it through an SSH tunnel",
        ParseWebAddress(c.address)->Authority((*started)->Port()));
    EXPECT_EQ(err.str(), c.warns ? "Warning: " + warning + "\n" : "") << c.address;
    EXPECT_EQ(log->Contains("The " + warning), c.warns) << c.address;
    (*started)->Stop();
  }
}

TEST(WebTokenTest, MadeOnceWithOwnerOnlyAccessAndReplacedWhenBrokenOrOpenToOthers) {
  TempDir dir;
  auto log = std::make_shared<logging::MemoryCore>(logging::Level::Debug);
  const logging::Logger logger(log);
  const config::AppDirectory appDir(dir.str());
  const auto path = dir / "web-token";
  auto first = LoadOrCreateWebToken(appDir, logger);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(*LoadOrCreateWebToken(appDir, logger), *first);

  // Open to other users: the token may be known already, so a new one takes its place, and the log says why.
  std::string previous = *first;
  for (const stdfs::perms open : {stdfs::perms::group_read, stdfs::perms::others_read, stdfs::perms::group_write}) {
    stdfs::permissions(path, open, stdfs::perm_options::add);
    auto replaced = LoadOrCreateWebToken(appDir, logger);
    ASSERT_TRUE(replaced) << replaced.error().Text();
    EXPECT_NE(*replaced, previous);
    EXPECT_EQ(replaced->size(), 64u);
    EXPECT_EQ(stdfs::status(path).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(*LoadOrCreateWebToken(appDir, logger), *replaced);
    previous = *replaced;
  }
  const auto said =
      log->WithMessage("The web access token was replaced by a new one: other users could read or change its file");
  EXPECT_EQ(said.size(), 3u);
  EXPECT_EQ(log->AllText().find(previous), std::string::npos);

  // Too short or not a token: replaced by a new one.
  for (const char* broken : {"", "abc\n", "not a token at all, not at all, not at all, not at all!!"}) {
    nolvo::testing::WriteFile(path, broken);
    stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write);
    auto replaced = LoadOrCreateWebToken(appDir, logger);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 64u) << broken;
    EXPECT_NE(*replaced, *first);
  }
  // Two directories never share a token.
  TempDir other;
  EXPECT_NE(*LoadOrCreateWebToken(config::AppDirectory(other.str()), logger), *LoadOrCreateWebToken(appDir, logger));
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
