// The test share must really behave as the shares it stands in for, or the tests built on it prove nothing.
#include "support/test_share.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "support/test_support.h"

namespace nolvo::testing {
namespace {

// Tests write into backing_ directly, behind the mount's back, and look through mountPoint_, so
// any difference between the two comes from the share.
class TestShareTest : public ::testing::Test {
 protected:
  void Mount(int cacheSeconds) {
    std::filesystem::create_directories(backing_);
    std::filesystem::create_directories(mountPoint_);
    share_ = std::make_unique<TestShare>(backing_, mountPoint_, dir_.path(),
                                         TestShare::Options{.attributeCacheSeconds = cacheSeconds});
    if (!share_->Mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";
  }
  static off_t SizeOf(const std::filesystem::path& p) {
    struct stat st {};
    // A failed stat gives -1, which no real size can equal, so a missing file differs from an
    // empty one.
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  // Declared first because the paths below are built from it; share_, declared last, is destroyed
  // before the directory goes.
  TempDir dir_;
  std::filesystem::path backing_ = dir_.path() / "backing";
  std::filesystem::path mountPoint_ = dir_.path() / "share";
  std::unique_ptr<TestShare> share_;
};

TEST_F(TestShareTest, AGrowingFileKeepsItsOldSizeWhileTheAttributesAreCached) {
  Mount(20);
  WriteFile(backing_ / "scan.tif", std::string(1000, 'a'));
  // This look puts 1000 in the attribute cache; without it the last check would have no old size
  // to find.
  EXPECT_EQ(SizeOf(mountPoint_ / "scan.tif"), 1000);
  std::ofstream(backing_ / "scan.tif", std::ios::app) << std::string(5000, 'b');
  EXPECT_EQ(SizeOf(backing_ / "scan.tif"), 6000);
  EXPECT_EQ(SizeOf(mountPoint_ / "scan.tif"), 1000);
}

TEST_F(TestShareTest, AFrozenShareHoldsEveryCallUntilItIsThawed) {
  Mount(0);
  WriteFile(backing_ / "a.txt", "a");
  share_->Freeze();
  // The stat blocks while the share is frozen, so it runs on its own thread and leaves this one
  // free to thaw.
  auto look = std::async(std::launch::async, [&] { return SizeOf(mountPoint_ / "a.txt"); });
  EXPECT_EQ(look.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Must come before get(), which would otherwise wait forever.
  share_->Thaw();
  EXPECT_EQ(look.get(), 1);
}

TEST_F(TestShareTest, ADroppedShareAnswersNotConnectedAndALazyUnmountLeavesTheBareMountPoint) {
  Mount(0);
  WriteFile(backing_ / "a.txt", "a");
  share_->Drop();
  struct stat st {};
  EXPECT_EQ(::stat((mountPoint_ / "a.txt").c_str(), &st), -1);
  // The dead mount still covers the directory; a bare one would give ENOENT.
  EXPECT_EQ(errno, ENOTCONN);

  share_->UnmountLazily();
  EXPECT_FALSE(TestShare::IsFuseMount(mountPoint_));
  EXPECT_TRUE(std::filesystem::is_empty(mountPoint_));

  // The file stayed in backing_, so mounting again brings it back.
  ASSERT_TRUE(share_->Mount());
  EXPECT_TRUE(std::filesystem::exists(mountPoint_ / "a.txt"));
}

}  // namespace
}  // namespace nolvo::testing
