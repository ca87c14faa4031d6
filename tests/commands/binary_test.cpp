// The real nolvo-fsa program, started as a child process.
#include <gtest/gtest.h>

#include <sstream>

#include "support/child_process.h"
#include "support/silent_service.h"
#include "support/test_support.h"

namespace nolvo::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test a sandbox with a home and a working folder. The child gets them as HOME and
// current directory, so the default ~/.nolvo folder and relative paths end up inside the sandbox.
class BinaryTest : public ::testing::Test {
 protected:
  // Both folders must exist before a spawn, because the child changes into the working folder
  // before the program starts.
  BinaryTest() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(cwd());
  }
  std::filesystem::path home() const { return sandbox / "home"; }
  std::filesystem::path cwd() const { return sandbox / "work"; }

  // Runs to the end and returns the exit status.
  ExitStatus Run(const std::vector<std::string>& args) {
    // Each child writes to the same two output files in the sandbox and truncates them, so
    // Stdout() and Stderr() tell only about the latest run.
    child = std::make_unique<ChildProcess>(args, cwd(), home(), sandbox.path());
    EXPECT_TRUE(child->started());
    // A child still running after 20 seconds is killed and reported with exited false, code -1 and
    // signal -1, so a hang fails the checks on the status.
    return child->Wait();
  }

  // Starts a headless agent and waits until it is running (its start is logged).
  void StartHeadless(const std::vector<std::string>& args, const std::filesystem::path& logFile) {
    child = std::make_unique<ChildProcess>(args, cwd(), home(), sandbox.path());
    ASSERT_TRUE(child->started());
    // The log must not hold this line from an earlier run, or the wait ends before the new agent
    // is up. On failure ASSERT_TRUE leaves only this method, not the calling test.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(logFile).find("Application is starting") != std::string::npos; }))
        << "stderr: " << child->Stderr();
  }

  // Declared before `child` and so destroyed after it: a child left over from a failed test is
  // killed and reaped before the sandbox goes.
  TempDir sandbox;
  std::unique_ptr<ChildProcess> child;
};

TEST_F(BinaryTest, HelpGoesToStandardErrorAndCreatesNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"app", "--help"}, {"service", "install", "--help"}, {"help"},
        {"help", "service"}, {"--headless", "--help"}}) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    const ExitStatus st = Run(args);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(child->Stdout(), "");
    EXPECT_NE(child->Stderr().find("Nolvo File System Agent"), std::string::npos) << child->Stderr();
  }
  // Run again because the loop left the output of its last arguments behind.
  Run({"--help"});
  const std::string help = child->Stderr();
  EXPECT_NE(help.find("Intelligent document processing in the cloud"), std::string::npos);
  EXPECT_NE(help.find("--config-dir"), std::string::npos);
  // The default folder is shown expanded with the child's HOME, not as a '~'.
  EXPECT_NE(help.find((home() / ".nolvo" / "file-system-agent").string()), std::string::npos) << help;
  EXPECT_NE(help.find("Run Nolvo FSA (default action)"), std::string::npos);
  EXPECT_NE(help.find("Administer Nolvo FSA service"), std::string::npos);
  Run({"help", "service"});
  EXPECT_NE(child->Stderr().find("Install as user or system service"), std::string::npos);
  EXPECT_EQ(child->Stderr().find("Entrypoint of the service"), std::string::npos) << "run is hidden";
  // Checked after all the help runs, so none of them may have created the default folder.
  EXPECT_FALSE(std::filesystem::exists(home() / ".nolvo"));
}

TEST_F(BinaryTest, ParseErrorsPrintTheErrorLineAndExitWithOne) {
  struct Case {
    std::vector<std::string> args;
    // Required start of the error output. A bare "Error: " leaves the rest of the wording open.
    std::string stderrStart;
  };
  // Only a plain '~' can be expanded, so "~nobody/x" and "~root" are errors. The last case lacks
  // --headless, which makes it a window start, where --web-address is not allowed.
  const Case cases[] = {
      {{"--config-dir", "~nobody/x", "--headless"}, "Error: cannot expand user-specific home dir\n"},
      {{"app", "--config-dir", "~root"}, "Error: cannot expand user-specific home dir\n"},
      {{"--no-such-option"}, "Error: "},
      {{"unknown-command"}, "Error: "},
      {{"service"}, "Error: "},
      {{"service", "install", "--type", "other"}, "Error: "},
      {{"app", "--config-dir"}, "Error: "},
      {{"help", "nothing"}, "Error: "},
      {{"--web-address", "127.0.0.1:0"}, "Error: --web-address serves the interface of an agent without a window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ExitStatus st = Run(c.args);
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, 1);
    const std::string err = child->Stderr();
    EXPECT_TRUE(err.starts_with(c.stderrStart)) << err;
    EXPECT_EQ(err.find("Installing service"), std::string::npos) << err;
    // Exactly one newline: the error is a single line with no usage text after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_FALSE(std::filesystem::exists(home() / ".nolvo"));
}

TEST_F(BinaryTest, HeadlessRunsUntilSigtermAndExitsWithZero) {
  const auto log = cwd() / "cfg" / "agent.log";
  // The relative "cfg" is resolved against the child's working folder, which is why the log is
  // expected below cwd().
  StartHeadless({"--headless", "--config-dir", "cfg"}, log);
  child->Signal(SIGTERM);
  const ExitStatus st = child->Wait();
  // Tells a handled signal from a fatal one: a process killed by SIGTERM has not exited and would
  // report signal 15 here.
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(child->Stderr(), "");

  std::istringstream lines(ReadFile(log));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // Each line is a JSON object that starts with its level and carries the child's pid, so a
    // plain text line in the log fails the test.
    EXPECT_TRUE(line.starts_with(R"({"level":)")) << line;
    EXPECT_NE(line.find(R"("pid":)" + std::to_string(child->pid())), std::string::npos) << line;
  }
  // At least the starting and the stopping line.
  EXPECT_GE(count, 2);
  EXPECT_NE(ReadFile(log).find("Application is stopping"), std::string::npos);
}

TEST_F(BinaryTest, SecondSignalDuringTheStopChangesNothing) {
  const auto log = cwd() / "cfg" / "agent.log";
  StartHeadless({"app", "--headless", "--config-dir", "cfg"}, log);
  // The signals follow each other without a pause, so the later ones may arrive during the stop,
  // be merged, or come after the end. The pid stays valid throughout, since an ended child keeps
  // it until Wait reaps it.
  child->Signal(SIGINT);
  child->Signal(SIGTERM);
  child->Signal(SIGTERM);
  const ExitStatus st = child->Wait();
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  EXPECT_EQ(st.code, 0);
  EXPECT_NE(ReadFile(log).find("Application is stopping"), std::string::npos);
}

TEST_F(BinaryTest, RelativeConfigDirBeforeOrAfterTheCommandWordIsTheSameAbsolutePath) {
  // Both spellings come down to rel/x below the working folder, once with the option before the
  // command word and once after it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config-dir", "rel/./x/", "app", "--headless"},
        {"app", "--headless", "--config-dir", "rel//y/../x"}}) {
    const auto log = cwd() / "rel" / "x" / "agent.log";
    // Without this the second round would find the first round's starting line in the log and send
    // its signal too early.
    std::filesystem::remove_all(cwd() / "rel");
    StartHeadless(args, log);
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait().code, 0);
    EXPECT_TRUE(std::filesystem::exists(log));
    // Only "x" may exist. A "y" folder would mean that "rel//y/../x" was created step by step
    // instead of being simplified first.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd() / "rel"), {}), 1);
  }
}

TEST_F(BinaryTest, TildeConfigDirIsBelowHome) {
  const auto log = home() / "agent" / "agent.log";
  // No shell is involved in the spawn, so the program receives the '~' as typed and has to expand
  // it from HOME itself.
  StartHeadless({"--config-dir", "~/agent", "--headless"}, log);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait().code, 0);
}

TEST_F(BinaryTest, WindowModeWithoutADisplaySuggestsHeadlessButCreatesTheDefaultDirectory) {
  // No display named at all, and one named that cannot be opened.
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"}, {"DISPLAY=:64999", "WAYLAND_DISPLAY"}}) {
    SCOPED_TRACE(env.front());
    // Empty arguments select the default action, the window. In `env` a bare name removes the
    // variable and NAME=value sets it.
    child = std::make_unique<ChildProcess>(std::vector<std::string>{}, cwd(), home(), sandbox.path(), env);
    const ExitStatus st = child->Wait();
    EXPECT_EQ(st.code, 1);
    const std::string err = child->Stderr();
    EXPECT_TRUE(err.starts_with("Error: no display")) << err;
    EXPECT_NE(err.find("--headless"), std::string::npos) << err;
    // Unlike the help and parse error runs, this one gets as far as preparing the configuration
    // folder before it fails.
    EXPECT_TRUE(std::filesystem::is_directory(home() / ".nolvo" / "file-system-agent"));
  }
}

TEST_F(BinaryTest, HeadlessLoadsNoWindowingLibrary) {
  StartHeadless({"--headless", "--config-dir", "cfg"}, cwd() / "cfg" / "agent.log");
  // The map lists the files mapped into the process and has to be read while the child is still
  // running, so before the signal.
  const std::string maps = ReadFile("/proc/" + std::to_string(child->pid()) + "/maps");
  // An empty or unread map would let the absence checks below pass without proving anything, so a
  // library that must be there is looked for first.
  ASSERT_NE(maps.find("libcurl"), std::string::npos) << "the map of the process was not read";
  for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait().code, 0);
}

// The program looks for its window program beside itself, then in the libexec folder of an installed package.
TEST_F(BinaryTest, TheWindowProgramIsFoundBesideTheProgramOrInTheInstalledLayout) {
  const std::filesystem::path window = std::filesystem::path(NOLVO_FSA_BINARY).parent_path() / "nolvo-fsa-window";
  const std::filesystem::path bin = sandbox / "usr" / "bin";
  std::filesystem::create_directories(bin);
  // A copy, not a link: the program finds its own path through /proc, which resolves links.
  std::filesystem::copy_file(NOLVO_FSA_BINARY, bin / "nolvo-fsa");
  const std::vector<std::string> noDisplay{"DISPLAY", "WAYLAND_DISPLAY"};

  // The copy has no window program beside it or in libexec, and the missing program is reported
  // although there is no display either.
  child = std::make_unique<ChildProcess>(std::vector<std::string>{}, cwd(), home(), sandbox.path(), noDisplay,
                                         (bin / "nolvo-fsa").string());
  EXPECT_EQ(child->Wait().code, 1);
  EXPECT_TRUE(child->Stderr().starts_with("Error: the desktop window program nolvo-fsa-window is not installed"))
      << child->Stderr();
  EXPECT_NE(child->Stderr().find("--headless"), std::string::npos) << child->Stderr();

  const std::filesystem::path libexec = sandbox / "usr" / "libexec" / "nolvo-fsa";
  std::filesystem::create_directories(libexec);
  // Links the window program from the build folder into usr/libexec/nolvo-fsa, the sibling of
  // usr/bin where the copy runs.
  std::filesystem::create_symlink(window, libexec / "nolvo-fsa-window");
  child = std::make_unique<ChildProcess>(std::vector<std::string>{}, cwd(), home(), sandbox.path(), noDisplay,
                                         (bin / "nolvo-fsa").string());
  EXPECT_EQ(child->Wait().code, 1);
  // The error has moved on from the missing program to the missing display, which shows that the
  // lookup now succeeds.
  EXPECT_TRUE(child->Stderr().starts_with("Error: no display")) << child->Stderr();
}

TEST_F(BinaryTest, UncreatableConfigDirReportsTheApplicationFolder) {
  // A regular file as the parent makes the creation fail for any user, even root, which missing
  // write permission would not.
  WriteFile(cwd() / "file", "x");
  const ExitStatus st = Run({"--headless", "--config-dir", "file/cfg"});
  EXPECT_EQ(st.code, 1);
  // The message names the absolute path although the option was relative.
  const std::string dir = (cwd() / "file" / "cfg").string();
  EXPECT_TRUE(child->Stderr().starts_with("Error: Could not create application folder '" + dir +
                                          "'. Details: could not create folder '" + dir + "' - please check user '"))
      << child->Stderr();
}

TEST_F(BinaryTest, ServiceCommandWithAnInvalidNameFailsBeforeAnyProgressLine) {
  // The name is rejected because of its path parts, before the service is touched: the progress
  // line checked below must be missing.
  const ExitStatus st = Run({"service", "stop", "--name", "../evil", "--config-dir", "cfg"});
  EXPECT_EQ(st.code, 1);
  EXPECT_TRUE(child->Stderr().starts_with("Error: invalid service name \"../evil\"")) << child->Stderr();
  EXPECT_EQ(child->Stderr().find("Stopping service..."), std::string::npos);
  // The configuration directory comes first, even for stop.
  EXPECT_TRUE(std::filesystem::is_directory(cwd() / "cfg"));
}

TEST_F(BinaryTest, ADatabaseThatCannotBeOpenedEndsEveryEntryWithAnErrorLine) {
  std::filesystem::create_directories(cwd() / "cfg" / "agent.db");  // a folder where the database belongs
  const std::string db = (cwd() / "cfg" / "agent.db").string();
  for (const auto& args : std::vector<std::vector<std::string>>{{"service", "run", "--config-dir", "cfg"},
                                                                 {"--headless", "--config-dir", "cfg"}}) {
    SCOPED_TRACE(args[0]);
    const ExitStatus st = Run(args);
    EXPECT_TRUE(st.exited) << "signal " << st.signal;
    EXPECT_EQ(st.code, 1);
    EXPECT_TRUE(child->Stderr().starts_with("Error: The File System Agent database '" + db +
                                            "' cannot be opened as a database: "))
        << child->Stderr();
    // The C++ runtime prints "terminate called" for an uncaught exception, so this, with the clean
    // exit above, shows that the failure was caught and reported.
    EXPECT_EQ(child->Stderr().find("terminate"), std::string::npos);
  }
}

TEST_F(BinaryTest, ASignalDuringTheStartEndsItAsAStop) {
  // Signed in to a service that takes the connection and never answers: the start waits on it.
  nolvo::testing::SilentService silent;
  ASSERT_TRUE(silent.Listening());
  // current-context selects the "live" entry, so the agent finds itself signed in and contacts the
  // service while starting.
  WriteFile(cwd() / "cfg" / "contexts.yaml",
            "current-context: live\ncontexts:\n- name: live\n  url: " + silent.Url() +
                "\n  id: demo-client\n  secret: demo-secret\n");
  // Mode 0600, as the file holds a client secret.
  std::filesystem::permissions(cwd() / "cfg" / "contexts.yaml",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto log = cwd() / "cfg" / "agent.log";
  StartHeadless({"--headless", "--config-dir", "cfg"}, log);
  // An accepted connection proves that the start has reached the service, so the signal falls into
  // the wait and not before it. `silent` lives until after Wait, so the service does not go away
  // in the meantime.
  ASSERT_TRUE(WaitFor([&] { return silent.AcceptOne(); }));
  child->Signal(SIGTERM);
  const ExitStatus st = child->Wait();
  EXPECT_TRUE(st.exited) << "signal " << st.signal;
  // An interrupted start counts as a normal stop: status zero, nothing on standard error, and the
  // usual stopping line in the log.
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(child->Stderr(), "");
  EXPECT_NE(ReadFile(log).find("Application is stopping"), std::string::npos);
}

}  // namespace
}  // namespace nolvo::testing
