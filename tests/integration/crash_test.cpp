// The real nolvo-fsa program, headless, against the cloud simulator, killed with SIGKILL at random moments while
// files keep arriving, and started again after each kill. Whatever instant a kill hits, no file may be lost,
// stranded at the top or in "processing", or filed twice; a kill may cost at most one extra task per upload under
// way (a trigger uploads up to four files at once, and files arrive in bursts so that it does). The program's
// intervals are the fixed ones (discovery 5 s, status monitor 10 s), so this runs for a few minutes.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "app/demo_setup.h"
#include "support/agent_runs.h"
#include "support/sim_process.h"
#include "support/test_support.h"

namespace nolvo::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr int kRounds = 12;
constexpr int kFilesPerRound = 20;
constexpr int kUploadsAtOnce = 4;  // of one trigger

std::string Content(int n) { return "document " + std::to_string(n) + "\n"; }

// Every file below `dir` with the subfolder it lies in ("" for the top).
std::multimap<std::string, std::string> FilesByContent(const stdfs::path& dir) {
  std::multimap<std::string, std::string> found;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == ".nolvo.lock") continue;
    const stdfs::path parent = entry.path().parent_path();
    found.emplace(ReadFile(entry.path()), parent == dir ? "" : parent.filename().string());
  }
  return found;
}

TEST(CrashTest, EveryFileReachesOneOutcomeWhateverInstantTheAgentIsKilled) {
  TempDir dir;
  SimProcess sim({"--step-ms", "0"}, dir.path());
  ASSERT_TRUE(sim.Running()) << sim.Stderr();
  ASSERT_FALSE(sim.Call("PUT", "/_sim/timing", {{"queued_ms", 300}, {"running_ms", 300}}).is_null());
  const DemoSetup setup = DemoSetup::Write(dir.path(), sim.Url());

  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> lifeMs(300, 7000);
  std::uniform_int_distribution<int> dropPauseMs(0, 600);
  int dropped = 0;
  AgentRuns runs(setup.configDir, setup.triggerFolder, dir.path());

  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(runs.Start().started());
    // Files arrive while the agent runs, through a temporary name as a copying program would finish them, in
    // bursts of five so that a pass has several to upload at once.
    for (int i = 0; i < kFilesPerRound; ++i) {
      const int n = dropped++;
      const stdfs::path temp = dir / ".drop.tmp";
      WriteFile(temp, Content(n));
      stdfs::rename(temp, setup.triggerFolder / fmt::format("doc-{:04}.txt", n));
      if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(dropPauseMs(random)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs(random)));
    ASSERT_TRUE(runs.Kill());
  }

  // A kill between an export's start and its report leaves the task with the service until the agent reports
  // it: the next run finishes it from the export journal, so the files of such tasks are filed like the others.
  ASSERT_TRUE(runs.Start().started());
  const stdfs::path folder = setup.triggerFolder;
  auto settled = [&] {
    const auto files = FilesByContent(folder);
    int filed = 0;
    for (const auto& [content, where] : files) {
      if (where == "" || where == "processing") return false;
      ++filed;
    }
    return filed >= dropped;
  };
  const bool done = WaitFor(settled, 240s);
  (void)runs.Stop();

  const auto files = FilesByContent(folder);
  int lost = 0, twice = 0, stranded = 0;
  std::vector<std::string> strandedNames;
  for (int n = 0; n < dropped; ++n) {
    const auto [first, last] = files.equal_range(Content(n));
    const auto copies = std::distance(first, last);
    lost += copies == 0 ? 1 : 0;
    twice += copies > 1 ? 1 : 0;
    for (auto it = first; it != last; ++it) {
      if (it->second == "" || it->second == "processing") {
        ++stranded;
        std::cout << "[ crash    ] stranded in '" << it->second << "': " << fmt::format("doc-{:04}.txt", n) << "\n";
        strandedNames.push_back(fmt::format("doc-{:04}", n));
        for (const auto& task : sim.Tasks()) {
          if (task.value("file_name", "").starts_with(strandedNames.back())) {
            std::cout << "[ crash    ]   its task " << task["id"] << ": " << task["state"] << "\n";
          }
        }
      }
    }
  }
  // What the agent said about the stranded files, for the failure report.
  if (!strandedNames.empty()) {
    std::istringstream log(ReadFile(setup.configDir / "agent.log"));
    for (std::string line; std::getline(log, line);) {
      for (const auto& name : strandedNames) {
        if (line.find(name) != std::string::npos) std::cout << line << "\n";
      }
    }
  }
  const int tasks = static_cast<int>(sim.Tasks().size());
  const int duplicates = tasks - dropped;
  std::cout << "[ crash    ] rounds " << kRounds << ", files " << dropped << ", kills " << runs.Kills() << ", tasks "
            << tasks << ", duplicate tasks " << duplicates << "\n";
  EXPECT_TRUE(done) << "files still at the top or in processing";
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(stranded, 0);
  EXPECT_EQ(files.size(), static_cast<std::size_t>(dropped));
  EXPECT_GE(duplicates, 0);
  EXPECT_LE(duplicates, runs.Kills() * kUploadsAtOnce);
}

}  // namespace
}  // namespace nolvo::testing
