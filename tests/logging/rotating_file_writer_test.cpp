/*
 * Runs the rotating writer on real files in a temporary folder, with a clock the tests control, so
 * that backup names and ages can be worked out in advance. The fixture's Opts ties a writer to the
 * live file, a size limit and that clock. A test writes lines, waits for the pruner so that the
 * folder has settled, and then compares file names and contents. The last test replaces the clock
 * and writes from several threads at once.
 */
#include "logging/rotating_file_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/test_support.h"

namespace nolvo::logging {
namespace {

namespace stdfs = std::filesystem;

// A clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(Time t) : now_(t) {}
  // Shares its mutex with Advance, so a reading from another thread gets the time before or after
  // a step, never a half-written value.
  Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }

 private:
  std::mutex mu_;
  Time now_;
};

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  RotatingFileWriter::Options Opts(std::int64_t maxBytes) {
    // The lambda keeps a pointer to the fixture. That holds because a writer is a local of the
    // test body and is destroyed before the fixture's clock.
    return {.path = Live(), .maxBytes = maxBytes, .clock = [this] { return clock.Now(); }};
  }
  std::string Live() const { return (dir / "agent.log").string(); }
  // Sorted because directory iteration has no defined order. A backup comes before the live file,
  // since '-' sorts before '.'.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir;
  // 10:20:30.123 at +02:00, so the UTC stamp differs from the local one.
  FakeClock clock{Time::FromCivil(2024, 5, 1, 10, 20, 30, 123000000, 7200)};
};

TEST_F(RotatingFileWriterTest, RotatesBeforeTheLineThatWouldExceedTheMaximum) {
  RotatingFileWriter w(Opts(100));
  const std::string a(60, 'a'), b(40, 'b'), c(1, 'c');
  ASSERT_TRUE(w.Write(a).has_value());
  ASSERT_TRUE(w.Write(b).has_value());  // exactly 100: still fits
  EXPECT_EQ(testing::ReadFile(Live()), a + b);
  ASSERT_TRUE(w.Write(c).has_value());  // 101 would exceed
  w.WaitForPruner();

  EXPECT_EQ(Names(), (std::vector<std::string>{"agent-2024-05-01T08-20-30.123.log", "agent.log"}));
  EXPECT_EQ(testing::ReadFile(dir / "agent-2024-05-01T08-20-30.123.log"), a + b);
  EXPECT_EQ(testing::ReadFile(Live()), c);
}

// A file found on disk is held to a stricter limit than one already open: the sum has to stay
// below the maximum here, whereas 60 + 40 = 100 was still appended in the test above.
TEST_F(RotatingFileWriterTest, FirstWriteAppendsToAnExistingFileUnlessItWouldReachTheMaximum) {
  testing::WriteFile(Live(), std::string(95, 'x'));
  {
    // The inner scope ends this writer before the file is rewritten, so the second writer meets
    // the 95 bytes as a first open.
    RotatingFileWriter w(Opts(100));
    ASSERT_TRUE(w.Write("1234").has_value());  // 99 < 100: appended
  }
  EXPECT_EQ(testing::ReadFile(Live()), std::string(95, 'x') + "1234");

  testing::WriteFile(Live(), std::string(95, 'x'));
  RotatingFileWriter w(Opts(100));
  ASSERT_TRUE(w.Write("12345").has_value());  // 100 reaches the maximum: rotated first
  w.WaitForPruner();
  EXPECT_EQ(testing::ReadFile(Live()), "12345");
  EXPECT_EQ(testing::ReadFile(dir / "agent-2024-05-01T08-20-30.123.log"), std::string(95, 'x'));
}

TEST_F(RotatingFileWriterTest, LineLongerThanTheMaximumIsRefused) {
  RotatingFileWriter w(Opts(10));
  auto s = w.Write(std::string(11, 'z'));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "write length 11 exceeds maximum file size 10");
  // The refusal comes before the live file is created. The writer stays usable, and a line of
  // exactly the maximum is accepted.
  EXPECT_FALSE(stdfs::exists(Live()));
  EXPECT_TRUE(w.Write(std::string(10, 'z')).has_value());
}

TEST_F(RotatingFileWriterTest, NewLiveFileKeepsTheModeOfTheRotatedOne) {
  testing::WriteFile(Live(), "old\n");
  // 0600 differs from the 0644 that a new log file gets by default, so the mode can only have come
  // from the old file.
  ASSERT_EQ(::chmod(Live().c_str(), 0600), 0);
  RotatingFileWriter w(Opts(10));
  // 4 bytes on disk plus 10 new ones pass the limit of 10, so this first write rotates.
  ASSERT_TRUE(w.Write("0123456789").has_value());
  w.WaitForPruner();
  struct stat st {};
  ASSERT_EQ(::stat(Live().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingFileWriterTest, MissingFoldersAreCreated) {
  RotatingFileWriter::Options o = Opts(100);
  o.path = (dir / "a" / "b" / "agent.log").string();
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("line\n").has_value());
  EXPECT_EQ(testing::ReadFile(o.path), "line\n");
}

TEST_F(RotatingFileWriterTest, BackupsOlderThanThirtyDaysArePrunedAtFirstOpenAndAfterRotation) {
  const Time now = clock.Now();
  // Ages exist in the names alone. The files themselves are all written now, so removing the old
  // one shows that the pruner goes by the stamp and not by the modification time.
  const auto backupAt = [&](std::chrono::hours age) {
    return "agent-" + FormatBackupStamp(now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(age))) + ".log";
  };
  const std::string old31 = backupAt(std::chrono::hours(31 * 24));
  const std::string young29 = backupAt(std::chrono::hours(29 * 24));
  // Each of the last three breaks one part of the backup pattern: the stamp, the prefix or the
  // extension. Two of them bear stamps from 2000 and must survive all the same.
  for (const auto& name : {old31, young29, std::string("agent-not-a-stamp.log"),
                           std::string("other-2000-01-01T00-00-00.000.log"), std::string("agent-2000-01-01T00-00-00.000.txt")})
    testing::WriteFile(dir / name, "x");

  RotatingFileWriter w(Opts(10));
  // Five bytes into a new file cause no rotation, so the pruning seen below comes from the first
  // open.
  ASSERT_TRUE(w.Write("first").has_value());
  w.WaitForPruner();
  auto names = Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), old31), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), young29), 1);
  EXPECT_EQ(names.size(), 5u);  // the young backup, the three foreign files and the live file

  // Two days later the young backup is past the limit; the next rotation removes it.
  clock.Advance(std::chrono::hours(2 * 24));
  // 5 + 10 bytes exceed the limit of 10, which forces the rotation; the young backup is by now 29
  // + 2 = 31 days old.
  ASSERT_TRUE(w.Write("0123456789").has_value());
  w.WaitForPruner();
  names = Names();
  EXPECT_EQ(std::count(names.begin(), names.end(), young29), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "agent-" + FormatBackupStamp(clock.Now()) + ".log"), 1);
}

TEST_F(RotatingFileWriterTest, LinesFromManyThreadsNeverInterleaveOrGetLost) {
  // Every reading of the clock is a millisecond later, so each rotation gets a backup name of its own.
  std::atomic<std::int64_t> ticks{0};
  RotatingFileWriter::Options o = Opts(4096);
  const Time start = clock.Now();
  o.clock = [&ticks, start] { return start.Add(std::chrono::milliseconds(ticks.fetch_add(1))); };
  RotatingFileWriter w(o);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      // A line is 19 characters of prefix, 40 of fill and a newline, 60 bytes in all. A file
      // therefore holds at most 68 lines (4080 bytes), and the 2000 lines spread over about 30
      // files.
      for (int i = 0; i < kLines; ++i) {
        (void)w.Write(fmt::format("thread {} line {:04} {}\n", t, i, std::string(40, static_cast<char>('a' + t))));
      }
    });
  }
  for (auto& th : threads) th.join();
  w.WaitForPruner();

  int count = 0;
  for (const auto& name : Names()) {
    std::istringstream in(testing::ReadFile(dir / name));
    for (std::string line; std::getline(in, line); ++count) {
      // getline has dropped the newline, leaving 59. The fill letter and the digit at index 7 both
      // encode the thread, 'c' going with '2', so a mix of two threads' lines would show up as a
      // mismatch.
      ASSERT_EQ(line.size(), 59u) << name << ": " << line;
      const char fill = line.back();
      EXPECT_EQ(line.substr(19), std::string(40, fill)) << line;
      EXPECT_EQ(line[7], fill - 'a' + '0') << line;
    }
    EXPECT_LE(stdfs::file_size(dir / name), 4096u) << name;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace nolvo::logging
