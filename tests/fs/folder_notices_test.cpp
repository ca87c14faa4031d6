#include "fs/folder_notices.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/memory_core.h"
#include "support/test_support.h"

namespace nolvo::fs {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;

// What one watch has said so far.
class Heard {
 public:
  FolderNotices::Callback Callback() {
    return [this](FolderNotice notice) {
      std::lock_guard lock(mu_);
      notices_.push_back(notice);
    };
  }
  bool Has(FolderNotice wanted) {
    return WaitFor([&] {
      std::lock_guard lock(mu_);
      return std::find(notices_.begin(), notices_.end(), wanted) != notices_.end();
    }, 5s);
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return notices_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    notices_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<FolderNotice> notices_;
};

bool Text(std::string_view name) { return name.ends_with(".txt"); }

class FolderNoticesTest : public ::testing::Test {
 protected:
  std::unique_ptr<FolderNotices::Watch> Watch(const std::filesystem::path& folder, Heard& heard) {
    auto watch = notices_.Add(folder.string(), Text, heard.Callback());
    EXPECT_TRUE(watch) << watch.error().Text();
    return watch ? std::move(*watch) : nullptr;
  }

  TempDir dir_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  FolderNotices notices_{logging::Logger(core_), {.batchPause = 10ms}};
};

TEST_F(FolderNoticesTest, NewEntriesAndWritesOfRelevantNamesAreHeard) {
  WriteFile(dir_.path() / "old.txt", "a");
  Heard heard;
  auto watch = Watch(dir_.path(), heard);

  WriteFile(dir_.path() / "new.txt", "x");
  EXPECT_TRUE(heard.Has(FolderNotice::Entries));

  // A write into an open file, not yet closed: only "writes". A batch that also holds an entry's notice says
  // "entries", so the new file's last notices are let through first.
  std::this_thread::sleep_for(200ms);
  heard.Clear();
  {
    std::ofstream out(dir_.path() / "old.txt", std::ios::app);
    out << "more" << std::flush;
    EXPECT_TRUE(heard.Has(FolderNotice::Writes));
  }
  EXPECT_TRUE(heard.Has(FolderNotice::Entries)) << "closed after writing";
  std::this_thread::sleep_for(200ms);

  // Names the owner does not care about, and what happens in subfolders, say nothing.
  heard.Clear();
  std::filesystem::create_directory(dir_.path() / "processing");
  WriteFile(dir_.path() / "processing" / "inner.txt", "x");
  WriteFile(dir_.path() / "notes.tmp", "x");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(heard.Count(), 0u);
  EXPECT_FALSE(watch->Lost());
}

TEST_F(FolderNoticesTest, AFolderMovedAwayOrRemovedLosesItsWatchUntilArmedAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> end;
  };
  const Case cases[] = {
      {"moved away", [](const auto& folder) { std::filesystem::rename(folder, folder.string() + ".old"); }},
      {"removed", [](const auto& folder) { std::filesystem::remove_all(folder); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir_.path() / c.name;
    std::filesystem::create_directory(folder);
    Heard heard;
    auto watch = Watch(folder, heard);
    c.end(folder);
    EXPECT_TRUE(heard.Has(FolderNotice::Lost));
    EXPECT_TRUE(watch->Lost());

    // Nothing there: arming fails and the watch stays lost.
    EXPECT_FALSE(watch->Arm());
    EXPECT_TRUE(watch->Lost());

    // A folder made again at the path is watched once armed.
    std::filesystem::create_directory(folder);
    ASSERT_TRUE(watch->Arm());
    EXPECT_FALSE(watch->Lost());
    heard.Clear();
    WriteFile(folder / "again.txt", "x");
    EXPECT_TRUE(heard.Has(FolderNotice::Entries));
  }
}

TEST_F(FolderNoticesTest, AnOverflowingQueueTellsEveryWatchThatNoticesWereLost) {
  // A reader slow enough for the kernel's queue (16384 notices by default) to fill up meanwhile.
  FolderNotices slow(logging::Logger(core_), {.batchPause = 3s});
  const auto busy = dir_.path() / "busy";
  const auto quiet = dir_.path() / "quiet";
  std::filesystem::create_directory(busy);
  std::filesystem::create_directory(quiet);
  Heard busyHeard, quietHeard;
  auto busyWatch = slow.Add(busy.string(), Text, busyHeard.Callback());
  auto quietWatch = slow.Add(quiet.string(), Text, quietHeard.Callback());
  ASSERT_TRUE(busyWatch && quietWatch);
  WriteFile(busy / "first.txt", "x");  // the reader takes this batch, then pauses
  ASSERT_TRUE(busyHeard.Has(FolderNotice::Entries));

  for (int i = 0; i < 20000; ++i) WriteFile(busy / ("f" + std::to_string(i) + ".tmp"), "");
  EXPECT_TRUE(busyHeard.Has(FolderNotice::Lost));
  EXPECT_TRUE(quietHeard.Has(FolderNotice::Lost));
  EXPECT_TRUE(core_->Contains(
      "Too many changes at once for the file system's notices - every watched folder is listed again"));
  // The watches themselves go on: nothing to arm.
  EXPECT_FALSE((*quietWatch)->Lost());
}

TEST_F(FolderNoticesTest, AUsedUpWatchLimitRefusesTheWatch) {
  FolderNotices limited(logging::Logger(core_), {.addWatch = [](int, const char*, std::uint32_t) {
                                                   errno = ENOSPC;
                                                   return -1;
                                                 }});
  auto watch = limited.Add(dir_.str(), Text, [](FolderNotice) {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().Text(), "inotify_add_watch " + dir_.str() + ": the limit of watches is reached");
}

}  // namespace
}  // namespace nolvo::fs
