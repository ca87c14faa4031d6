// The readiness rule on shares that show a growing file's old size: the looks must see the file as the server has
// it, or both looks of a file still being written agree on a stale size.
#include "triggers/readiness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include "support/shares.h"
#include "support/test_support.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

TEST(FileReadinessOnShares, AFileGrowingOnTheServerSettlesOnlyOnceItStopsThoughTheMountShowsItsOldSize) {
  int ran = 0;
  for (const auto& [kind, mount] : nolvo::testing::Shares()) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const auto backing = dir / "server", mountPoint = dir / "share";
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(mountPoint);
    const auto share = mount(backing, mountPoint, dir.path());
    if (!share.whyNot.empty()) {
      std::cout << "[ skipped  ] " << kind << ": " << share.whyNot << "\n";
      continue;
    }
    ++ran;
    std::chrono::steady_clock::time_point now{};
    FileReadiness readiness(3s, Clock([&] { return now; }));
    const std::string path = (mountPoint / "scan.tif").string();
    WriteFile(backing / "scan.tif", std::string(1000, 'a'));

    EXPECT_FALSE(readiness.HasSettled(path)) << "a first look";
    std::ofstream(backing / "scan.tif", std::ios::app) << std::string(5000, 'b');
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_size, 1000) << "the share shows the old size";
    now += 3s;
    EXPECT_FALSE(readiness.HasSettled(path)) << "the file grew between the looks";
    now += 3s;
    EXPECT_TRUE(readiness.HasSettled(path));
    const auto seen = readiness.TakeSeen(path);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->size, 6000);
  }
  if (ran == 0) GTEST_SKIP() << "no share could be mounted here";
}

}  // namespace
}  // namespace nolvo::triggers
