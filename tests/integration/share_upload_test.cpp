// The real nolvo-fsa program, headless, watching a trigger folder that is a network share, while a scanner writes
// a TIFF on the server's side in pieces over some 24 s. The share keeps a file's attributes for 20 s, so a look
// through the mount shows an old size that stays the same at two looks: the file must still not be uploaded
// before it is whole, and what the service receives must be the whole file. Once on the project's own test share
// (stale attributes kept by the kernel) and once on sshfs over an sshd of the test's own (kept by sshfs itself).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/demo_setup.h"
#include "support/agent_runs.h"
#include "support/sim_process.h"
#include "support/sshfs_share.h"
#include "support/test_share.h"
#include "support/test_support.h"

namespace nolvo::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr std::size_t kTiffSize = 245'767;
constexpr int kPieces = 12;
constexpr auto kPieceEvery = 2s;

std::string TiffBytes() {
  std::string bytes("II*\0", 4);
  bytes.resize(kTiffSize);
  for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  return bytes;
}

class ShareUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Running()) << sim_.Stderr();
    setup_ = DemoSetup::Write(dir_.path(), sim_.Url());
    stdfs::create_directories(server_);
  }

  // The agent watches the share; the scanner writes through the server's disk.
  void ExpectOnlyTheWholeFileUploaded() {
    const std::string whole = TiffBytes();
    const std::size_t piece = whole.size() / kPieces + 1;
    auto write = [&](std::size_t at) {
      std::ofstream(server_ / "scan.tif", std::ios::binary | std::ios::app) << whole.substr(at, piece);
    };
    // The scanner has begun when the agent starts, so that the agent's first listing has the file (sshfs lists
    // a folder's new entries only some 20 s late) and the share caches its first size.
    write(0);
    AgentRuns runs(setup_.configDir, setup_.triggerFolder, dir_.path() / "run");
    ASSERT_TRUE(runs.Start().started());
    ASSERT_TRUE(WaitFor([&] { return stdfs::exists(server_ / ".nolvo.lock"); }, 20s)) << AgentLog();

    std::size_t tasksWhileWriting = 0;
    for (std::size_t at = piece; at < whole.size(); at += piece) {
      std::this_thread::sleep_for(kPieceEvery);
      tasksWhileWriting = std::max(tasksWhileWriting, sim_.Tasks().size());
      write(at);
    }
    const bool uploaded = WaitFor([&] { return !sim_.Tasks().empty(); }, 20s);
    (void)runs.Stop();

    const auto tasks = sim_.Tasks();
    EXPECT_EQ(tasksWhileWriting, 0u) << "uploaded before it was whole\n" << AgentLog();
    ASSERT_TRUE(uploaded) << AgentLog();
    ASSERT_EQ(tasks.size(), 1u) << AgentLog();
    const auto received = sim_.Bytes("/_sim/tasks/" + tasks[0]["id"].get<std::string>() + "/content");
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->size(), whole.size());
    EXPECT_TRUE(*received == whole) << "the service received other bytes than the file's";
  }

  // The agent's lines about the file, for a failure's report.
  std::string AgentLog() const {
    std::istringstream log(ReadFile(setup_.configDir / "agent.log"));
    std::string lines;
    for (std::string line; std::getline(log, line);) {
      if (line.find("scan.tif") != std::string::npos || line.find("rror") != std::string::npos) lines += line + "\n";
    }
    return lines;
  }

  TempDir dir_;
  SimProcess sim_{{"--step-ms", "0"}, dir_.path()};
  DemoSetup setup_;
  stdfs::path server_ = dir_.path() / "server";
};

TEST_F(ShareUploadTest, AFileWrittenOnTheServerOfAShareWithStaleAttributesIsUploadedOnlyWhenWhole) {
  TestShare share(server_, setup_.triggerFolder, dir_.path(), TestShare::Options{.attributeCacheSeconds = 20});
  if (!share.Mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";
  ExpectOnlyTheWholeFileUploaded();
}

TEST_F(ShareUploadTest, AFileWrittenOnTheServerOfAnSshfsShareIsUploadedOnlyWhenWhole) {
  SshfsShare share(server_, setup_.triggerFolder, dir_.path() / "ssh");
  if (!share.Mounted()) GTEST_SKIP() << "no sshfs share here: " << share.Why();
  ExpectOnlyTheWholeFileUploaded();
}

}  // namespace
}  // namespace nolvo::testing
