// A log file that is renamed to a time-stamped backup when it would grow past its maximum size. Backups older
// than the maximum age are removed by a background thread after each rotation and once at the first open.
// Writes are serialised by the writer's own lock, so lines from many threads never interleave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "logging/json_file_core.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace nolvo::logging {

class RotatingFileWriter : public LineSink {
 public:
  struct Options {
    std::string path;
    std::int64_t maxBytes = 100LL * 1024 * 1024;
    std::chrono::hours maxAge = std::chrono::hours(30 * 24);
    Clock clock;
  };

  explicit RotatingFileWriter(Options options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Errors are the caller's to drop: the logger loses the entry.
  Status Write(std::string_view line);
  void WriteLine(std::string_view line) override {
    IgnoreError(Write(line), "a log line that cannot be written has nowhere else to go");
  }

  // The backup file name for a rotation at `t`: "agent-2024-05-01T08-20-30.123.log" for "agent.log".
  std::string BackupPath(const Time& t) const;
  // Removes backups older than the maximum age now (the background thread calls this).
  void PruneBackups();
  // Waits until the background pruner has nothing left to do (for tests).
  void WaitForPruner();

 private:
  Status OpenExisting(std::size_t nextLine);
  Status OpenNew(int mode);
  Status Rotate();
  void RequestPrune();
  void PrunerLoop(std::stop_token stop);

  Options opts_;
  std::string dir_, stem_, ext_;
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
  bool openedOnce_ = false;

  std::mutex pruneMu_;
  std::condition_variable_any pruneCv_;
  bool pruneRequested_ = false;
  bool pruning_ = false;
  std::jthread pruner_;
};

}  // namespace nolvo::logging
