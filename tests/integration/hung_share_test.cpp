// The real nolvo-fsa program, headless, against the cloud simulator, with one trigger folder on a share of the
// project's own test file system that the test freezes (every call on it hangs until it is thawed), and with
// uploads that the simulator reads slowly. One folder's trouble, or many slow uploads, must cost only what waits on it:
// the other folders' files are filed as usual, and a stop ends the process all the same. The times are printed
// for the figures; the benchmarks measure the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>

#include "app/demo_setup.h"
#include "support/agent_runs.h"
#include "support/sim_process.h"
#include "support/test_share.h"
#include "support/test_support.h"

namespace nolvo::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A file-system trigger of the demo project that the simulator's seed does not have.
std::string ExtraTriggerId(int n) { return fmt::format("a1b2c3d4-0000-4000-8000-{:012}", n); }

class HungShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Running()) << sim_.Stderr();
    ASSERT_FALSE(sim_.Call("PUT", "/_sim/timing", {{"queued_ms", 300}, {"running_ms", 300}}).is_null());
  }

  // Binds the demo trigger to `demoFolder` and `extra` more file-system triggers of the demo project to the
  // folders "local-1", "local-2", ... (created), which it returns.
  std::vector<stdfs::path> Configure(const stdfs::path& demoFolder, int extra) {
    setup_ = DemoSetup::Write(dir_.path(), sim_.Url());
    nlohmann::json seed = sim_.Call("GET", "/_sim/projects");
    std::string yaml = fmt::format("folders:\n    - triggerId: {}\n      projectId: {}\n      folderPath: {}\n"
                                   "      enabled: true\n",
                                   kDemoTriggerId, kDemoProjectId, demoFolder.string());
    std::vector<stdfs::path> folders;
    for (int n = 1; n <= extra; ++n) {
      seed["projects"][0]["triggers"].push_back(
          {{"id", ExtraTriggerId(n)}, {"name", fmt::format("Scanner {}", n)}, {"type", "file-system"}});
      folders.push_back(dir_ / fmt::format("local-{}", n));
      stdfs::create_directories(folders.back());
      yaml += fmt::format("    - triggerId: {}\n      projectId: {}\n      folderPath: {}\n      enabled: true\n",
                          ExtraTriggerId(n), kDemoProjectId, folders.back().string());
    }
    EXPECT_FALSE(sim_.Call("PUT", "/_sim/projects", seed).is_null());
    WriteFile(setup_.configDir / "trigger-folders.yaml", yaml);
    return folders;
  }

  // The share, mounted over "backing" at "share"; skips the test where FUSE cannot be mounted.
  bool MountShare() {
    stdfs::create_directories(backing_);
    stdfs::create_directories(mountPoint_);
    share_ = std::make_unique<TestShare>(backing_, mountPoint_, dir_.path());
    return share_->Mounted();
  }

  bool Watching(const stdfs::path& folder) {
    return ReadFile(setup_.configDir / "agent.log").find("Starting agent watching folder " + folder.string()) !=
           std::string::npos;
  }

  void StartAgent(const std::vector<stdfs::path>& folders) {
    runs_ = std::make_unique<AgentRuns>(setup_.configDir, setup_.triggerFolder, dir_.path());
    ASSERT_TRUE(runs_->Start().started());
    for (const auto& folder : folders) ASSERT_TRUE(WaitFor([&] { return Watching(folder); }, 30s)) << folder;
  }

  TempDir dir_;
  SimProcess sim_{{"--step-ms", "0", "--threads", "64"}, dir_.path()};
  DemoSetup setup_;
  stdfs::path backing_ = dir_ / "backing", mountPoint_ = dir_ / "share";
  std::unique_ptr<TestShare> share_;  // thawed and unmounted after the agent has ended
  std::unique_ptr<AgentRuns> runs_;
};

// The stop releases the share's lock, which opens the frozen share: the process ends within its deadline anyway,
// leaving that lock to go stale, and says so in its log.
TEST_F(HungShareTest, AStopEndsTheProcessWhileAShareHangs) {
  if (!MountShare()) GTEST_SKIP() << "cannot mount a FUSE file system here";
  Configure(mountPoint_, 0);
  StartAgent({mountPoint_});
  share_->Freeze();
  std::this_thread::sleep_for(6s);  // discovery and the lock's jobs are inside the share now

  // A call into the share that its server took before it froze holds the thread that made it in the kernel until
  // the server answers, and with it the exit status of a process that has otherwise ended: the deadline is the
  // main thread's, and the status is read once the share answers again.
  ChildProcess& agent = runs_->Current();
  const auto stopped = Clock::now();
  agent.Signal(SIGTERM);
  const bool ended = WaitFor([&] { return agent.MainThreadEnded(); }, 20s);
  std::cout << "[ hung     ] SIGTERM to exit with the share frozen: " << MillisSince(stopped) << " ms\n";
  EXPECT_TRUE(ended) << "the process waited for the frozen share";
  share_->Thaw();
  const ExitStatus status = agent.Wait(20s);
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(ReadFile(setup_.configDir / "agent.log").find("the process ends without waiting for it"),
            std::string::npos);
}

// A file on the share whose task ends while the share is frozen must not hold up the files of a local folder of
// the same agent; the share's file is filed once the share answers again.
TEST_F(HungShareTest, ALocalFolderIsFiledAsUsualWhileAShareHangs) {
  if (!MountShare()) GTEST_SKIP() << "cannot mount a FUSE file system here";
  const stdfs::path local = Configure(mountPoint_, 1)[0];
  StartAgent({mountPoint_, local});
  DropFile(backing_, "on-share.pdf");  // as a scanner writes on the server
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(backing_ / "processing" / "on-share.pdf"); }, 30s));
  share_->Freeze();

  const std::vector<std::string> names{"local-a.pdf", "local-b.txt", "local-c.pdf"};
  const auto dropped = Clock::now();
  for (const auto& name : names) DropFile(local, name);
  const bool filed = WaitFor(
      [&] {
        for (const auto& name : names) {
          if (!stdfs::exists(local / "completed" / name)) return false;
        }
        return true;
      },
      45s);
  std::cout << "[ hung     ] local files dropped to filed with the share frozen: " << MillisSince(dropped) << " ms\n";
  EXPECT_TRUE(filed) << "the local folder's files waited for the frozen share";

  share_->Thaw();
  EXPECT_TRUE(WaitFor([&] { return stdfs::exists(backing_ / "completed" / "on-share.pdf"); }, 45s));
  const ExitStatus status = runs_->Stop();
  EXPECT_TRUE(status.exited);
}

// Twelve uploads of large files over a link so slow that each takes a minute, one per trigger: the status monitor still gets its
// turn, so a task that ends meanwhile has its file filed as usual, not after the uploads.
TEST_F(HungShareTest, ManySlowUploadsHoldUpNoFiling) {
  constexpr int kSlowTriggers = 12;
  const std::vector<stdfs::path> slow = Configure(dir_ / "in", kSlowTriggers);
  stdfs::create_directories(dir_ / "in");
  std::vector<stdfs::path> all = slow;
  all.push_back(dir_ / "in");
  StartAgent(all);
  // The other task runs long enough for the slow uploads to be under way when it ends.
  ASSERT_FALSE(sim_.Call("PUT", "/_sim/timing", {{"queued_ms", 15000}, {"running_ms", 300}}).is_null());
  DropFile(dir_ / "in", "other.pdf");
  ASSERT_TRUE(WaitFor([&] { return stdfs::exists(dir_ / "in" / "processing" / "other.pdf"); }, 30s));
  const auto created = Clock::now();

  // Each body takes a minute over the throttled link.
  ASSERT_FALSE(sim_.Call("PUT", "/_sim/faults",
                         {{"rules", {{{"endpoint", "tasks.create"}, {"throttle_bps", 64 * 1024}}}}})
                   .is_null());
  const std::string large(4 << 20, 'x');
  for (const auto& folder : slow) {
    const auto temp = dir_ / ".drop-large.txt";
    WriteFile(temp, large);
    stdfs::rename(temp, folder / "large.txt");
  }
  ASSERT_TRUE(WaitFor([&] { return sim_.Stats()["requests"].value("tasks.create", 0) >= 1 + kSlowTriggers; }, 30s))
      << "the slow uploads did not all start";

  const bool filed = WaitFor([&] { return stdfs::exists(dir_ / "in" / "completed" / "other.pdf"); }, 40s);
  std::cout << "[ uploads  ] other task created to filed, its task running 15.3 s, with " << kSlowTriggers
            << " slow uploads: " << MillisSince(created) << " ms\n";
  EXPECT_TRUE(filed) << "the filing waited for the slow uploads";
  const ExitStatus status = runs_->Stop();
  EXPECT_TRUE(status.exited);
}

}  // namespace
}  // namespace nolvo::testing
