// The real nolvo-fsa program, headless, against the cloud simulator. The program's intervals are the fixed ones
// (discovery 5 s, task creation 1 s, status monitor 10 s, export 10 s), so these tests take tens of seconds.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "demo_setup.h"
#include "support/sim_process.h"
#include "support/test_support.h"

namespace nolvo::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Runs the agent as a child process against a simulator process and judges it from outside: by
// where a file lies, the lock file, the log text, the simulator's task list and the exit code.
// SetUp starts the simulator; a test then writes its setup with the simulator's URL before it
// calls StartAgent, which takes the configuration directory from that setup. A second StartAgent
// uses the same directories, so it carries on from what the first run left there.
class AgentBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(dir / "home");
    sim = std::make_unique<SimProcess>(std::vector<std::string>{"--step-ms", "0"}, dir.path());
    ASSERT_TRUE(sim->Running()) << sim->Stderr();
  }
  void StartAgent() {
    agent = std::make_unique<ChildProcess>(
        std::vector<std::string>{"app", "--headless", "--config-dir", setup.configDir.string()}, dir.path(),
        dir / "home", dir.path());
    ASSERT_TRUE(agent->started());
  }
  std::string Log() const { return ReadFile(setup.configDir / "agent.log"); }

  // Declared first and so destroyed last: the agent goes before the simulator, and the directory
  // both work in outlives them.
  TempDir dir;
  std::unique_ptr<SimProcess> sim;
  DemoSetup setup;
  std::unique_ptr<ChildProcess> agent;
};

TEST_F(AgentBinaryTest, SigtermReleasesTheLocksAndARestartFollowsTheFilesInProcessing) {
  setup = DemoSetup::Write(dir.path(), sim->Url());
  // Ten minutes in the queue is longer than all the waits before the restart together, so both
  // files are still in processing when the signal comes.
  ASSERT_FALSE(sim->Call("PUT", "/_sim/timing", {{"queued_ms", 600000}}).is_null());  // tasks wait
  StartAgent();
  const stdfs::path lock = setup.triggerFolder / ".nolvo.lock";
  // The lock must be seen here, or its absence after the stop would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(lock); }, 20s)) << agent->Stderr();
  for (const char* name : {"first.pdf", "second.txt"}) DropFile(setup.triggerFolder, name);
  ASSERT_TRUE(WaitFor([&] { return setup.WhereIs("first.pdf") == "processing" &&
                                   setup.WhereIs("second.txt") == "processing"; },
                      30s));

  const auto signalled = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  const ExitStatus stopped = agent->Wait(20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  std::cout << "[ stop     ] exit " << stopped.code << " after SIGTERM in " << took.count() << " ms\n";
  EXPECT_TRUE(stopped.exited);
  EXPECT_EQ(stopped.code, 0) << agent->Stderr();
  EXPECT_FALSE(stdfs::exists(lock));
  EXPECT_NE(Log().find("\"message\":\"Application is stopping\""), std::string::npos);
  // A stop after the start stops the trigger agent while it still runs, before the rest is cancelled.
  EXPECT_NE(Log().find("\"message\":\"Stopping agent: currently Running\""), std::string::npos) << Log();
  EXPECT_NE(Log().find("\"message\":\"Stopped agent\""), std::string::npos);

  // Changed while no agent runs, so only the second run can see the tasks finish.
  ASSERT_FALSE(sim->Call("PUT", "/_sim/timing", {{"queued_ms", 0}, {"running_ms", 0}}).is_null());
  StartAgent();
  ASSERT_TRUE(WaitFor([&] { return setup.WhereIs("first.pdf") == "completed" &&
                                   setup.WhereIs("second.txt") == "completed"; },
                      90s))
      << Log();
  // Read without a further wait: this relies on the export being written before the file reaches
  // "completed".
  EXPECT_EQ(ReadFile(setup.exporterFolder / "first" / "original" / "first.pdf"), SampleContent("first.pdf"));
  EXPECT_EQ(ReadFile(setup.exporterFolder / "second" / "original" / "second.txt"), SampleContent("second.txt"));
  // Two files, two tasks over both runs: a restart that uploaded them again would raise the count.
  EXPECT_EQ(sim->Tasks().size(), 2u);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20s).code, 0);
}

// One folder never ends the start: the program runs, its log says why the trigger waits, and SIGTERM ends it.
TEST_F(AgentBinaryTest, ADeletedTriggerFolderDoesNotEndTheStart) {
  setup = DemoSetup::Write(dir.path(), sim->Url());
  // Removed only after the setup is written, so the configuration still names the folder.
  stdfs::remove_all(setup.triggerFolder);
  StartAgent();
  const std::string reason = "mkdir " + (setup.triggerFolder / "processing").string() + ": no such file or directory";
  ASSERT_TRUE(WaitFor([&] { return Log().find(reason) != std::string::npos; }, 20s)) << agent->Stderr();
  ASSERT_TRUE(WaitFor([&] { return Log().find("is configured for folder '" + setup.triggerFolder.string() +
                                              "' but that folder does not exist") != std::string::npos; },
                      20s));
  agent->Signal(SIGTERM);
  const ExitStatus st = agent->Wait(20s);
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 0) << agent->Stderr();
  EXPECT_FALSE(stdfs::exists(setup.triggerFolder)) << "nothing is made in a folder that is away";
}

}  // namespace
}  // namespace nolvo::testing
