/*
 * Checks a folder lock through the file it keeps in that folder: the holder's id on the first line
 * and a time in milliseconds since the epoch on the second. The single-process tests plant a lock
 * file with a chosen holder and age, then look at what Lock and Unlock make of it. The others fork
 * children that race for one folder or keep refreshing the file while the parent reads it. A child
 * is held at a pipe until all write ends are closed, and reports back through its exit status
 * alone, since it shares no memory with the parent.
 */
#include "triggers/folder_locker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/test_scheduler.h"
#include "support/test_support.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;

// A negative age gives a time ahead of now: MillisAgo(-3600s) is a stamp one hour in the future.
std::int64_t MillisAgo(std::chrono::milliseconds age) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             (std::chrono::system_clock::now() - age).time_since_epoch())
      .count();
}

class FolderLockerTest : public ::testing::Test {
 protected:
  std::filesystem::path LockPath() const { return dir_ / ".nolvo.lock"; }
  void PutLock(const std::string& content) { WriteFile(LockPath(), content); }
  // A locker that is given no id signs with the process id, so two such lockers in this process
  // count as one holder. Tests that need a second holder here pass an id of their own.
  std::string Own() const { return std::to_string(::getpid()); }

  TempDir dir_;
};

TEST_F(FolderLockerTest, FreshLockNamesThisProcessAndIsRefreshed) {
  // The refresh interval follows the stale duration, so a short one brings the first refresh
  // within the wait below.
  FolderLocker locker(dir_.str(), nolvo::testing::SharedScheduler(), {.staleDuration = 200ms});
  // Taken before Lock, so the stamp in the file cannot be earlier. Both are cut to whole
  // milliseconds and may be equal.
  const auto before = MillisAgo(0ms);

  ASSERT_TRUE(locker.Lock());

  const std::string first = ReadFile(LockPath());
  const auto newline = first.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(first.substr(0, newline), Own());
  // stoll stops at the first character that is not a digit and would accept a trailing line break,
  // hence the separate check for one below.
  const std::int64_t stamp = std::stoll(first.substr(newline + 1));
  EXPECT_GE(stamp, before);
  EXPECT_EQ(first.find('\n', newline + 1), std::string::npos) << "no line break after the time";
  // A failed read counts as "not yet". The stamp has to be strictly later than the first, so
  // reading the original file again does not pass.
  EXPECT_TRUE(WaitFor([&] {
    auto content = locker.parseLockFile();
    return content && content->stamp.time_since_epoch() > std::chrono::milliseconds(stamp);
  })) << "the refresher rewrites the time stamp";
  locker.Unlock();
}

struct ExistingLock {
  const char* label;
  // A function rather than a string, because the age must be measured when the case runs. A stamp
  // computed at registration would grow older while other tests run, and the 59 second case could
  // cross the 60 second limit.
  std::function<std::string(const std::string& own)> content;
  bool taken;
  friend void PrintTo(const ExistingLock& e, std::ostream* os) { *os << e.label; }
};

class ExistingLockTest : public FolderLockerTest, public ::testing::WithParamInterface<ExistingLock> {};

TEST_P(ExistingLockTest, DecidesByHolderAndAge) {
  PutLock(GetParam().content(Own()));
  // Kept to compare byte for byte after a refused Lock.
  const std::string before = ReadFile(LockPath());
  FolderLocker locker(dir_.str(), nolvo::testing::SharedScheduler());

  auto locked = locker.Lock();

  if (GetParam().taken) {
    ASSERT_TRUE(locked) << locked.error().Text();
    auto content = locker.parseLockFile();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->id, Own());
    // A lock that was taken over held an old or unreadable time, so a stamp younger than ten
    // seconds shows that it was written anew.
    EXPECT_LT(std::chrono::system_clock::now() - content->stamp, 10s);
  } else {
    ASSERT_FALSE(locked);
    EXPECT_TRUE(Is(locked.error(), ErrFolderAlreadyLocked));
    EXPECT_EQ(locked.error().Text(), "folder already locked");
    EXPECT_EQ(ReadFile(LockPath()), before) << "nothing is written";
  }
  locker.Unlock();
}

// The limit is one minute and inclusive: 59 s is refused, 60 s is taken. A future stamp has a
// negative age and counts as current. Windows line ends are accepted, while a missing or garbled
// time makes the file count as no lock at all. The id 999999 only has to differ from this
// process's own.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingLockTest,
    ::testing::Values(
        ExistingLock{"other_59s", [](auto&) { return "999999\n" + std::to_string(MillisAgo(59s)); }, false},
        ExistingLock{"other_60s", [](auto&) { return "999999\n" + std::to_string(MillisAgo(60s)); }, true},
        ExistingLock{"other_future", [](auto&) { return "999999\n" + std::to_string(MillisAgo(-3600s)); }, false},
        ExistingLock{"other_crlf", [](auto&) { return "999999\r\n" + std::to_string(MillisAgo(1s)) + "\r\n"; }, false},
        ExistingLock{"one_line", [](auto&) { return std::string("999999\n"); }, true},
        ExistingLock{"garbled_time", [](auto&) { return std::string("999999\n12ab"); }, true},
        ExistingLock{"empty", [](auto&) { return std::string(); }, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(FolderLockerTest, OwnCurrentLockIsKeptWithoutRewriting) {
  // Ten seconds old, so that a rewrite would show as a different stamp.
  const std::string content = Own() + "\n" + std::to_string(MillisAgo(10s));
  PutLock(content);
  FolderLocker locker(dir_.str(), nolvo::testing::SharedScheduler());

  ASSERT_TRUE(locker.Lock());

  EXPECT_EQ(ReadFile(LockPath()), content);
}

TEST_F(FolderLockerTest, UnlockDeletesOnlyThisProcesssLock) {
  PutLock("999999\n" + std::to_string(MillisAgo(1s)));
  FolderLocker locker(dir_.str(), nolvo::testing::SharedScheduler());
  // Called without a Lock before it: what decides about deleting is the id in the file.
  locker.Unlock();
  EXPECT_TRUE(std::filesystem::exists(LockPath())) << "another process's lock stays";

  std::filesystem::remove(LockPath());
  ASSERT_TRUE(locker.Lock());
  locker.Unlock();
  EXPECT_FALSE(std::filesystem::exists(LockPath()));

  ASSERT_TRUE(locker.Lock()) << "a released lock can be taken again";
  EXPECT_TRUE(std::filesystem::exists(LockPath()));
  locker.Unlock();
}

TEST_F(FolderLockerTest, UnwritableFolderReportsTheWriteError) {
  // Permission bits do not stop root, so the folder below would still be writable and Lock would
  // succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  ::chmod(dir_.path().c_str(), 0555);
  FolderLocker locker(dir_.str(), nolvo::testing::SharedScheduler());
  auto locked = locker.Lock();
  ASSERT_FALSE(locked);
  EXPECT_FALSE(Is(locked.error(), ErrFolderAlreadyLocked));
  EXPECT_NE(locked.error().Text().find("permission denied"), std::string::npos) << locked.error().Text();
}

// Runs `body` in a child process that starts when the parent closes its end of the `go` pipe; the child's exit
// status is body's result.
pid_t ForkWaiting(const int go[2], const std::function<int()>& body) {
  // A read on the pipe returns 0 only when no process holds its write end any more, so the child
  // first closes the copy it inherited. With two children, the first also waits until the second
  // has been forked and has closed its own copy, which makes them start almost together.
  const pid_t pid = ::fork();
  // The child leaves through _exit: it must not return into the test runner, nor run the exit
  // handlers it inherited from the parent.
  if (pid == 0) {
    ::close(go[1]);
    char c;
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(body());
  }
  return pid;
}

// Waits for the child and reaps it. A child ended by a signal gives 100, which lies outside the
// results the bodies return, so a crash is not taken for an answer.
int ExitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Exit status of a child that tries the lock: 0 taken, 1 already locked, 2 other error.
int TryLock(const std::string& dir) {
  // A forked child has none of the parent's worker threads: it makes its own scheduler.
  Scheduler scheduler{logging::Logger()};
  FolderLocker locker(dir, scheduler);
  auto locked = locker.Lock();
  // Returns without Unlock. The lock file has to outlive this process, because the other child
  // must still be refused and the parent reads the winner's id from it.
  if (locked) return 0;
  return Is(locked.error(), ErrFolderAlreadyLocked) ? 1 : 2;
}

struct RaceStart {
  const char* label;
  bool staleLockPresent;
  friend void PrintTo(const RaceStart& r, std::ostream* os) { *os << r.label; }
};

class TwoProcessRaceTest : public ::testing::TestWithParam<RaceStart> {};

TEST_P(TwoProcessRaceTest, ExactlyOneProcessTakesTheFolder) {
  // The outcome depends on timing, so one round proves little. Each round gets a fresh folder.
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    // Two minutes old, so both children may take it over. The second must notice that the first
    // has already done so.
    if (GetParam().staleLockPresent) WriteFile(dir / ".nolvo.lock", "999999\n" + std::to_string(MillisAgo(120s)));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t first = ForkWaiting(go, [&] { return TryLock(dir.str()); });
    const pid_t second = ForkWaiting(go, [&] { return TryLock(dir.str()); });
    ::close(go[0]);
    ::close(go[1]);  // both children start now

    const int a = ExitStatus(first);
    const int b = ExitStatus(second);

    // Any status other than 0 and 1 fails as well, including 2 for an error that is not "already
    // locked".
    ASSERT_TRUE((a == 0 && b == 1) || (a == 1 && b == 0)) << "round " << round << ": " << a << " " << b;
    auto content = FolderLocker(dir.str(), nolvo::testing::SharedScheduler()).parseLockFile();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->id, std::to_string(a == 0 ? first : second));
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, TwoProcessRaceTest,
                         ::testing::Values(RaceStart{"no_lock_file", false}, RaceStart{"stale_lock_file", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LockFileReaderTest, NeverSeesAHalfWrittenLockFile) {
  TempDir dir;
  // Closing `go` starts the child, closing `done` ends it.
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The child holds the lock with a refresh every millisecond until the parent closes `done`.
  const pid_t child = ForkWaiting(go, [&] {
    ::close(done[1]);
    Scheduler scheduler{logging::Logger()};  // a forked child has none of the parent's worker threads
    FolderLocker locker(dir.str(), scheduler, {.staleDuration = 2ms});
    if (!locker.Lock()) return 2;
    char c;
    while (::read(done[0], &c, 1) < 0 && errno == EINTR) {
    }
    return 0;
  });
  ::close(go[0]);
  ::close(go[1]);
  ::close(done[0]);

  // This locker only parses the file and does not take the lock.
  FolderLocker reader(dir.str(), nolvo::testing::SharedScheduler(), {.id = "reader"});
  // Before the child's first Lock there is no file, and a read would fail for that reason alone.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / ".nolvo.lock"); }));
  int reads = 0;
  for (; reads < 20000; ++reads) {
    auto content = reader.parseLockFile();
    // If the file were emptied and then filled in place, some of these reads would find it empty
    // or cut short, and parsing would fail or give a wrong id.
    ASSERT_TRUE(content) << "read " << reads << ": " << content.error().Text();
    ASSERT_EQ(content->id, std::to_string(child));
  }
  ::close(done[1]);
  EXPECT_EQ(ExitStatus(child), 0);
}

}  // namespace
// Another program holding an flock on the folder (a backup tool, `flock DIR command`) never makes the agent wait.
TEST_F(FolderLockerTest, AnotherProcesssFlockOnTheFolderIsNotWaitedFor) {
  FolderLocker locker(dir_.str(), nolvo::testing::SharedScheduler(), {.staleDuration = 200ms});
  ASSERT_TRUE(locker.Lock());
  // An flock belongs to the open file description, so this separate open conflicts with the
  // lockers' own although it is in the same process.
  const int other = ::open(dir_.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // Must succeed at once, which also shows that a held lock keeps no flock on the folder.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  FolderLocker second(dir_.str(), nolvo::testing::SharedScheduler(), {.id = "second"});
  std::atomic<bool> done{false};
  Status taken = Ok();
  // Runs in a thread so that a call that hangs can be noticed. `taken` is read only after the
  // join.
  std::thread attempt([&] {
    taken = second.Lock();
    locker.Unlock();
    done = true;
  });
  const bool ended = WaitFor([&] { return done.load(); }, 5s);
  if (!ended) ::close(other);  // lets a hanging attempt end, so that the test can report it
  attempt.join();
  ASSERT_TRUE(ended) << "Lock and Unlock waited for another process's flock";
  ASSERT_FALSE(taken);
  // Busy is a different answer from "already locked": the folder's flock could not be had.
  EXPECT_TRUE(Is(taken.error(), ErrFolderBusy)) << taken.error().Text();
  EXPECT_FALSE(std::filesystem::exists(LockPath())) << "released all the same";

  ::close(other);
  EXPECT_TRUE(second.Lock());
  second.Unlock();
}

}  // namespace nolvo::triggers
