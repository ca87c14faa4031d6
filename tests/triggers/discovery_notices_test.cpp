// Discovery woken by the file system's notices: a file is recorded as soon as it has been quiet for the settle
// time, without waiting for a listing interval; where notices are missing or were lost, the folder is listed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes.h"
#include "fs/folder_notices.h"
#include "logging/memory_core.h"
#include "support/test_scheduler.h"
#include "support/test_share.h"
#include "support/test_support.h"
#include "triggers/file_discovery.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;
using testing::FakeFileStates;
using testing::FakeTriggerDependencies;
using testing::MakeTrigger;

// The fake records, counting discovery's listings (each asks which listed files are pending once).
class CountingDependencies final : public FakeTriggerDependencies {
 public:
  using FakeTriggerDependencies::FakeTriggerDependencies;
  Status MarkPending(const domain::TriggerId& id, const fs::FolderListing& listing,
                     std::vector<bool>& pending) override {
    ++listings;
    return FakeTriggerDependencies::MarkPending(id, listing, pending);
  }
  std::atomic<int> listings{0};
};

// A watcher on `folder` whose listing interval is far beyond any test: what it finds in time, it found through a
// notice (or, with `interval` given, by listing).
class NoticedDiscovery {
 public:
  NoticedDiscovery(const std::filesystem::path& folder, fs::FolderNotices& notices,
                   std::shared_ptr<logging::MemoryCore> core, std::chrono::nanoseconds interval = 1h,
                   std::chrono::nanoseconds settle = 500ms)
      : folder_(folder),
        watcher_(logging::Logger(core), std::make_shared<SharedTrigger>(MakeTrigger(folder.string())),
                 folder.string(), deps_, std::make_shared<UnmovableFiles>(),
                 {.interval = interval, .settle = settle, .notices = &notices, .fullListingInterval = 1h}),
        job_(watcher_.Start(nolvo::testing::SharedScheduler(), ctx_)) {}
  ~NoticedDiscovery() {
    ctx_.Cancel();
    job_.Cancel();
    watcher_.Stopped();
  }

  std::string StateOf(const std::string& name) const { return store_->StateOf((folder_ / name).string()); }
  int Listings() const { return deps_.listings; }
  // Another writer records the file as pending.
  void PutPending(const std::string& name) {
    domain::FileTaskState record;
    record.File = (folder_ / name).string();
    record.TriggerId = testing::kTriggerId;
    record.TaskState = "pending";
    store_->Put(record);
  }
  bool BecomesPending(const std::string& name, std::chrono::milliseconds within = 5s) const {
    return WaitFor([&] { return StateOf(name) == "pending"; }, within);
  }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<FakeFileStates> store_ = std::make_shared<FakeFileStates>();
  CountingDependencies deps_{store_};
  Context ctx_ = Context::WithCancel(Context::Background());
  FileDiscovery watcher_;
  Scheduler::JobHandle job_;
};

class DiscoveryNoticesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  fs::FolderNotices notices_{logging::Logger(core_), {.batchPause = 20ms}};
};

TEST_F(DiscoveryNoticesTest, ADroppedFileIsRecordedOnceQuietForTheSettleTimeWithoutAListingInterval) {
  NoticedDiscovery discovery(dir_.path(), notices_, core_);
  std::this_thread::sleep_for(100ms);  // the first listing, of the empty folder, is over

  const auto dropped = std::chrono::steady_clock::now();
  WriteFile(dir_.path() / "scan.pdf", "%PDF-1.4\n%%EOF\n");
  ASSERT_TRUE(discovery.BecomesPending("scan.pdf"));
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 500ms) << "two looks, the settle time apart";
}

TEST_F(DiscoveryNoticesTest, AFileStillBeingWrittenIsNotTakenBeforeItIsQuiet) {
  NoticedDiscovery discovery(dir_.path(), notices_, core_);
  {
    std::ofstream out(dir_.path() / "long.csv");
    for (int i = 0; i < 10; ++i) {  // a write every 200 ms for 2 s, with a settle time of 500 ms
      out << "line " << i << "\n" << std::flush;
      std::this_thread::sleep_for(200ms);
      ASSERT_EQ(discovery.StateOf("long.csv"), "<none>") << "after write " << i;
    }
  }
  EXPECT_TRUE(discovery.BecomesPending("long.csv"));
}

TEST_F(DiscoveryNoticesTest, ALookAtAFileThatIsNoLongerDecidedAboutDoesNotKeepTheLoopListing) {
  NoticedDiscovery discovery(dir_.path(), notices_, core_);
  std::this_thread::sleep_for(100ms);
  WriteFile(dir_.path() / "a.txt", "first half");  // looked at once
  std::this_thread::sleep_for(100ms);
  discovery.PutPending("a.txt");  // from now on the watcher leaves it to the task creator
  std::this_thread::sleep_for(1s);  // past the look's due time
  const int listings = discovery.Listings();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(discovery.Listings(), listings) << "nothing changed, yet the folder was listed again";
}

TEST_F(DiscoveryNoticesTest, AFolderReplacedWhileWatchedIsWatchedAgain) {
  const auto folder = dir_.path() / "in";
  std::filesystem::create_directory(folder);
  NoticedDiscovery discovery(folder, notices_, core_);
  std::this_thread::sleep_for(100ms);

  // Swapped in one step, so that the path never lacks a folder (a missing one is listed every interval).
  const auto replacement = dir_.path() / "in.new";
  std::filesystem::create_directory(replacement);
  WriteFile(replacement / "after.txt", "x");
  ASSERT_EQ(::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE), 0);
  EXPECT_TRUE(discovery.BecomesPending("after.txt"));
  std::this_thread::sleep_for(100ms);
  WriteFile(folder / "later.txt", "x");  // through the new watch, not a listing
  EXPECT_TRUE(discovery.BecomesPending("later.txt"));
}

TEST_F(DiscoveryNoticesTest, ALostNoticeIsMadeUpForByListingTheFolder) {
  // A reader so slow that 20,000 entries overflow the kernel's queue before it reads again.
  fs::FolderNotices slow(logging::Logger(core_), {.batchPause = 2s});
  NoticedDiscovery discovery(dir_.path(), slow, core_);
  std::this_thread::sleep_for(100ms);
  WriteFile(dir_.path() / "first.txt", "x");  // read at once; the reader then pauses
  ASSERT_TRUE(discovery.BecomesPending("first.txt"));

  for (int i = 0; i < 20000; ++i) WriteFile(dir_.path() / ("junk" + std::to_string(i) + ".tmp"), "");
  WriteFile(dir_.path() / "lost.txt", "x");  // its notice is beyond the full queue
  EXPECT_TRUE(discovery.BecomesPending("lost.txt", 10s));
  EXPECT_TRUE(core_->Contains(
      "Too many changes at once for the file system's notices - every watched folder is listed again"));
}

TEST_F(DiscoveryNoticesTest, WithoutNoticesTheFolderIsListedEveryIntervalAndSaysWhyOnce) {
  fs::FolderNotices limited(logging::Logger(core_), {.addWatch = [](int, const char*, std::uint32_t) {
                                                       errno = ENOSPC;
                                                       return -1;
                                                     }});
  NoticedDiscovery discovery(dir_.path(), limited, core_, 100ms, 0ms);
  WriteFile(dir_.path() / "a.txt", "x");
  EXPECT_TRUE(discovery.BecomesPending("a.txt"));
  std::this_thread::sleep_for(300ms);  // a few passes more
  const auto said = core_->WithMessage("Folder is listed every interval: its changes are not announced");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].FieldText("reason"),
            "inotify_add_watch " + dir_.str() + ": the limit of watches is reached");
}

TEST_F(DiscoveryNoticesTest, AFuseShareIsListedEveryInterval) {
  const auto backing = dir_.path() / "backing";
  const auto mount = dir_.path() / "share";
  std::filesystem::create_directories(backing);
  std::filesystem::create_directories(mount);
  nolvo::testing::TestShare share(backing, mount, dir_.path());
  if (!share.Mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";

  NoticedDiscovery discovery(mount, notices_, core_, 100ms, 0ms);
  WriteFile(backing / "from-the-server.txt", "x");  // no notice reaches this machine's watch
  EXPECT_TRUE(discovery.BecomesPending("from-the-server.txt"));
  const auto said = core_->WithMessage("Folder is listed every interval: its changes are not announced");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].FieldText("reason"), "its file system (fuse) does not announce every change");
}

}  // namespace
}  // namespace nolvo::triggers
