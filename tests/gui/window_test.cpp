// The real program's window under a private X server: its size and title, the interface painted from the
// embedded scheme, closing it like a window manager does, and the start-up error dialog.
#include <gtest/gtest.h>

#include "app/demo_setup.h"
#include "support/sim_process.h"
#include "gui/gui_app.h"
#include "gui/window_harness.h"

namespace nolvo::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.Running()) << "Xvfb did not start";
    stdfs::create_directories(home());
    stdfs::create_directories(dir / "out");
  }
  stdfs::path home() const { return dir / "home"; }
  void Launch(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    auto all = WindowEnvironment(x, home());
    all.insert(all.end(), env.begin(), env.end());
    app = std::make_unique<ChildProcess>(args, dir.path(), home(), dir / "out", all);
    ASSERT_TRUE(app->started());
  }

  TempDir dir;
  XServer x;
  std::unique_ptr<ChildProcess> app;
};

TEST_F(WindowTest, OpensAtItsSizeShowsTheInterfaceAndClosingStopsTheAgent) {
  SimProcess sim({"--step-ms", "0"}, dir.path());
  ASSERT_TRUE(sim.Running()) << sim.Stderr();
  const DemoSetup setup = DemoSetup::Write(dir.path(), sim.Url());
  Launch({"--config-dir", setup.configDir.string()});
  const auto log = [&] { return ReadFile(setup.configDir / "agent.log"); };

  const auto window = x.WaitForWindow(gui::kWindowTitle);
  ASSERT_TRUE(window) << app->Stderr();
  EXPECT_EQ(x.Geometry(*window), "1600x900");
  const stdfs::path lock = setup.triggerFolder / ".nolvo.lock";
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(lock); }, 30s)) << log();
  // The page's scripts ran (served from the program's scheme) and the bridge answered them: the signed-in
  // agent shows its trigger list, which needs GetTriggers.
  ASSERT_TRUE(WaitFor([&] { return log().find("first screen painted") != std::string::npos; }, 60s)) << log();
  ASSERT_TRUE(WaitFor([&] { return x.Painted(*window, true); }, 30s));
  std::this_thread::sleep_for(1s);  // the trigger list's own load after the first paint
  x.Screenshot("window-signed-in");

  ASSERT_TRUE(x.RequestClose(*window));
  const ExitStatus st = app->Wait(30s);
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, 0) << app->Stderr();
  EXPECT_FALSE(stdfs::exists(lock));
  EXPECT_NE(log().find("\"message\":\"Application is stopping\""), std::string::npos);
}

TEST_F(WindowTest, TerminateSignalClosesTheWindowAndStopsTheAgent) {
  SimProcess sim({"--step-ms", "0"}, dir.path());
  ASSERT_TRUE(sim.Running()) << sim.Stderr();
  const DemoSetup setup = DemoSetup::Write(dir.path(), sim.Url());
  Launch({"--config-dir", setup.configDir.string()});
  ASSERT_TRUE(x.WaitForWindow(gui::kWindowTitle));
  const stdfs::path lock = setup.triggerFolder / ".nolvo.lock";
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(lock); }, 30s));
  app->Signal(SIGTERM);
  const ExitStatus st = app->Wait(30s);
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, 0) << app->Stderr();
  EXPECT_FALSE(stdfs::exists(lock));
}

TEST_F(WindowTest, StartupErrorShowsTheDialogWithTheErrorAndExitsWithOne) {
  // A database that cannot be opened: a folder stands where agent.db should be.
  const stdfs::path config = dir / "config";
  stdfs::create_directories(config / "agent.db");
  Launch({"--config-dir", config.string()});

  const auto dialog = x.WaitForWindow(gui::kStartupErrorTitle);
  ASSERT_TRUE(dialog) << app->Stderr();
  ASSERT_TRUE(WaitFor([&] { return x.Painted(*dialog); }, 20s));
  x.Screenshot("window-startup-error");
  // A database that cannot be opened is an ordinary start-up error: logged with its reason and shown in the dialog.
  const std::string log = ReadFile(config / "agent.log");
  EXPECT_NE(log.find("Unable to open sqlite database. Underlying error: unable to open database file"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cannot be opened as a database: unable to open database file"), std::string::npos) << log;
  EXPECT_TRUE(x.FindWindows(gui::kWindowTitle).size() == 1) << "the dialog belongs to the main window";

  ASSERT_TRUE(x.RequestClose(*dialog));
  const ExitStatus st = app->Wait(30s);
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, 1);
}

}  // namespace
}  // namespace nolvo::testing
