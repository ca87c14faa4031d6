// The real window driven through WebKitWebDriver, against the cloud simulator: signing in with a key retrieval
// code, binding the trigger folder, a dropped file reaching "completed", the "triggersUpdated" event, and the
// web view's safety rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/demo_setup.h"
#include "support/sim_process.h"
#include "gui/folder_chooser.h"
#include "gui/gui_app.h"
#include "gui/window_harness.h"

namespace nolvo::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Calls the bridge the way the interface's bridge module does, with answers and events recorded in the page.
constexpr const char* kInstallHooks = R"JS(
  if (!window.__test) {
    window.__test = { calls: {}, done: {}, events: [], next: 1 };
    const bridge = window.__nolvoBridge;
    const resolve = bridge.resolve.bind(bridge), emit = bridge.emit.bind(bridge);
    bridge.resolve = (id, ok, value) => {
      if (String(id).startsWith('test-')) window.__test.done[id] = { ok, value, at: performance.now() };
      else resolve(id, ok, value);
    };
    bridge.emit = (name) => { window.__test.events.push(name); emit(name); };
  }
  return true;)JS";

constexpr const char* kStartCall = R"JS(
  const id = 'test-' + (window.__test.next++);
  window.webkit.messageHandlers.bridge.postMessage({ id, operation: arguments[0], arguments: arguments[1] });
  return id;)JS";

class WebDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef NOLVO_TEST_SWITCHES
    GTEST_SKIP() << "the program is built without its test switches (NOLVO_TEST_SWITCHES=OFF)";
#endif
    ASSERT_TRUE(x.Running()) << "Xvfb did not start";
    stdfs::create_directories(home());
    config = dir / "config";
    stdfs::create_directories(config);
  }
  stdfs::path home() const { return dir / "home"; }
  std::string Log() const { return ReadFile(config / "agent.log"); }

  // A configuration directory whose sign-in context points at the simulator, without credentials yet.
  void SignedOutAt(const std::string& simUrl) {
    WriteFile(config / "contexts.yaml",
              fmt::format("current-context: live\ncontexts:\n- name: live\n  url: {}\n", simUrl));
  }
  void Open(std::vector<std::string> args = {}) {
    driver = std::make_unique<WebDriver>(x, home(), dir / "driver");
    args.insert(args.begin(), {"--config-dir", config.string()});
    ASSERT_TRUE(driver->Start(args)) << ReadFile(dir / "driver" / "stderr.txt");
    window = x.WaitForWindow(gui::kWindowTitle);
    ASSERT_TRUE(window);
    // The interface has made its first bridge call once its bridge object exists.
    ASSERT_TRUE(WaitFor([&] { return driver->Script("return !!window.__nolvoBridge") == true; }, 60s)) << Log();
    ASSERT_EQ(driver->Script(kInstallHooks), true);
  }
  std::string StartCall(const std::string& operation, const json& args = json::array()) {
    return driver->Script(kStartCall, {operation, args}).get<std::string>();
  }
  // The settled call {ok, value, at}, or null when it is not settled within `timeout`.
  json Await(const std::string& id, std::chrono::milliseconds timeout = 30s) {
    json done;
    WaitFor(
        [&] {
          done = driver->Script("return window.__test.done[arguments[0]] || null", {id});
          return !done.is_null();
        },
        timeout);
    return done;
  }
  json Call(const std::string& operation, const json& args = json::array()) {
    return Await(StartCall(operation, args));
  }
  void Shot(const std::string& name) {
    WaitFor([&] { return x.Painted(*window, true); }, 60s);
    std::this_thread::sleep_for(300ms);  // the screen's own data arrives right after its first paint
    driver->WaitForNextFrame();
    driver->PageScreenshot(name);
  }

  TempDir dir;
  XServer x;
  stdfs::path config;
  std::unique_ptr<WebDriver> driver;
  std::optional<std::string> window;
};

TEST_F(WebDriverTest, SignInBindTheTriggerFolderAndAFileReachesCompleted) {
  SimProcess sim({"--step-ms", "200"}, dir.path());
  ASSERT_TRUE(sim.Running()) << sim.Stderr();
  SignedOutAt(sim.Url());
  const stdfs::path folder = dir / "in", exports = dir / "out";
  stdfs::create_directories(folder);
  stdfs::create_directories(exports);
  Open();
  EXPECT_EQ(driver->Url(), "nolvo://app/index.html#/login");

  const std::string code = driver->WaitFind("#code");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(driver->Type(code, "ABC123"));
  Shot("window-sign-in");
  ASSERT_TRUE(driver->Click(driver->Find("button[type=submit]")));
  ASSERT_TRUE(WaitFor([&] { return driver->Url() == "nolvo://app/index.html#/"; }, 30s)) << Log();
  EXPECT_EQ(Call("IsLoggedIn")["value"], true);
  // The list itself, not only the route: a script error in a screen leaves the route right and the page blank.
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string text = driver->BodyText();
        return text.find("Demo project") != std::string::npos &&
               text.find("Click here to select a folder") != std::string::npos;
      },
      30s))
      << driver->BodyText();
  Shot("window-triggers");

  // Bind the demo trigger's folder, as the trigger editor saves it.
  ASSERT_EQ(driver->Script("window.__marker = 42; return true"), true);
  const json triggers = Call("GetTriggers");
  ASSERT_EQ(triggers.value("ok", false), true) << triggers.dump();
  json trigger;
  for (const auto& t : triggers["value"]) {
    if (t.value("name", "") == "Default") trigger = t;
  }
  ASSERT_FALSE(trigger.is_null()) << triggers.dump();
  trigger["folder"] = folder.string();
  trigger["enabled"] = true;
  const json saved = Call("SaveTrigger", json::array({trigger}));
  ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(folder / ".nolvo.lock"); }, 30s)) << Log();
  // The demo project's tasks wait for an export before they complete.
  json exporters = Call("GetExporters");
  ASSERT_EQ(exporters.value("ok", false), true) << exporters.dump();
  json exporter;
  for (const auto& e : exporters["value"]) {
    if (e.value("name", "") == "Default") exporter = e;
  }
  ASSERT_FALSE(exporter.is_null()) << exporters.dump();
  exporter["folder"] = exports.string();
  exporter["enabled"] = true;
  ASSERT_EQ(Call("SaveExporter", json::array({exporter})).value("ok", false), true);

  // The agent's status change reached the page as an event, without a reload.
  EXPECT_TRUE(
      WaitFor([&] { return driver->Script("return window.__test.events.includes('triggersUpdated')") == true; }, 30s));
  EXPECT_EQ(driver->Script("return window.__marker"), 42);

  DropFile(folder, "invoice.pdf");
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(folder / "completed" / "invoice.pdf"); }, 60s)) << Log();
  ASSERT_EQ(driver->Script("location.hash = '#/status'; return true"), true);
  json states;
  ASSERT_TRUE(WaitFor(
      [&] {
        states = Call("GetFileTaskStates");
        return states.value("ok", false) && states["value"].size() == 1 &&
               states["value"][0].value("isCompleted", false);
      },
      30s))
      << states.dump();
  EXPECT_EQ(states["value"][0]["file"], "invoice.pdf");
  EXPECT_EQ(states["value"][0]["taskState"], "Completed");
  // What the user sees: the row of the file on the status screen, in its final state (completed files are
  // shown once their filter is on).
  ASSERT_EQ(driver->Script("const b = [...document.querySelectorAll('button')]"
                           ".find(b => b.textContent.trim() === 'Completed'); b.click(); return true"),
            true);
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string text = driver->BodyText();
        const auto row = text.find("invoice.pdf");
        return row != std::string::npos &&
               text.substr(row, text.find('\n', row) - row).find("Completed") != std::string::npos;
      },
      30s))
      << driver->BodyText();
  Shot("window-status");
}

TEST_F(WebDriverTest, OutsideAddressesGoToTheBrowserAndOnlyTheInterfaceMayCall) {
  // A slow redemption: every other call must still be answered meanwhile.
  SimProcess sim({"--fault", "redeem:delay=3000"}, dir.path());
  ASSERT_TRUE(sim.Running()) << sim.Stderr();
  SignedOutAt(sim.Url());
  const stdfs::path opened = dir / "opened.txt";
  const stdfs::path opener = dir / "opener.sh";
  WriteFile(opener, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  stdfs::permissions(opener, stdfs::perms::owner_all);
  Open({"--test-url-opener", opener.string()});
  const std::string entry = "nolvo://app/index.html#/login";
  ASSERT_EQ(driver->Url(), entry);

  // The "key retrieval code" link (a new window) and a page navigation both go to the stand-in browser.
  ASSERT_TRUE(driver->Click(driver->WaitFind("label[for=code] a")));
  ASSERT_EQ(driver->Script("location.href = 'https://example.org/outside'; return true"), true);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(opened).find("outside") != std::string::npos; }, 20s)) << Log();
  EXPECT_EQ(ReadFile(opened), std::string(NOLVO_WEB_APP_URL) + "/\nhttps://example.org/outside\n");
  // Anything else is refused and handed to nobody: local files (WebKit itself refuses those for a page of
  // another scheme) and other hosts of the program's own scheme.
  ASSERT_EQ(driver->Script("location.href = 'file:///etc/passwd'; return true"), true);
  ASSERT_EQ(driver->Script("location.href = 'nolvo://elsewhere/index.html'; return true"), true);
  ASSERT_TRUE(
      WaitFor([&] { return Log().find("\"url\":\"nolvo://elsewhere/index.html\"") != std::string::npos; }, 20s));
  EXPECT_EQ(driver->Url(), entry);
  EXPECT_EQ(ReadFile(opened), std::string(NOLVO_WEB_APP_URL) + "/\nhttps://example.org/outside\n");

  // The policy blocks scripts the page did not load from its own files.
  ASSERT_EQ(driver->Script("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                           "document.head.appendChild(s); return true"),
            true);
  EXPECT_TRUE(driver->Script("return window.__inline === undefined") == true);

  // A frame of another origin cannot reach the handler: its redemption never happens.
  ASSERT_EQ(driver->Script(R"JS(
      const f = document.createElement('iframe');
      f.setAttribute('sandbox', 'allow-scripts');
      f.srcdoc = "<script>try { window.webkit.messageHandlers.bridge.postMessage(" +
                 "{ id: 'evil-1', operation: 'RetrieveKey', arguments: ['ABC123'] }); } catch (e) {}</scr" + "ipt>";
      document.body.appendChild(f);
      return true;)JS"),
            true);

  // A slow call (the redemption waits three seconds at the service) while another one is answered.
  const std::string slow = StartCall("RetrieveKey", {"WRONG1"});
  const std::string quick = StartCall("IsLoggedIn");
  const json quickDone = Await(quick, 20s);
  ASSERT_FALSE(quickDone.is_null());
  EXPECT_EQ(quickDone["value"], false);
  EXPECT_TRUE(driver->Script(std::string("return window.__test.done['") + slow + "'] === undefined") == true)
      << "the slow call settled before the quick one";
  const json slowDone = Await(slow, 30s);
  ASSERT_FALSE(slowDone.is_null());
  EXPECT_EQ(slowDone["ok"], false);
  EXPECT_GT(slowDone["at"].get<double>(), quickDone["at"].get<double>());

  EXPECT_EQ(Call("IsLoggedIn")["value"], false) << "the other origin's redemption went through";
  EXPECT_EQ(sim.Stats()["requests"].value("redeem", 0), 1) << sim.Stats().dump();
}

TEST_F(WebDriverTest, SelectFolderShowsTheNativeChooserAndCancellingAnswersEmpty) {
  Open();
  const std::string call = StartCall("SelectFolder");
  const auto chooser = x.WaitForWindow(gui::kSelectFolderTitle, 30s);
  ASSERT_TRUE(chooser) << Log();
  WaitFor([&] { return x.Painted(*chooser); }, 20s);
  std::this_thread::sleep_for(500ms);
  x.Screenshot("window-select-folder");
  EXPECT_TRUE(driver->Script(std::string("return window.__test.done['") + call + "'] === undefined") == true);
  ASSERT_TRUE(x.RequestClose(*chooser));
  const json done = Await(call);
  EXPECT_EQ(done.value("ok", false), true) << done.dump();
  EXPECT_EQ(done["value"], "");
}

}  // namespace
}  // namespace nolvo::testing
