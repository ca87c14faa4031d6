// The agent program run headless on one configuration folder again and again, as the crash tests run it: each
// run is a child process with the test's folder as its working folder and output folder and a HOME of its own
// below it. A run ended by SIGKILL is waited for, and the trigger folder's lock it leaves behind is removed: the
// lock of a killed agent stays fresh for a minute, which would only make the next run wait.
//
// Threads: the test's own.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "support/child_process.h"
#include "triggers/folder_locker.h"

namespace nolvo::testing {

class AgentRuns {
 public:
  AgentRuns(std::filesystem::path configDir, std::filesystem::path triggerFolder, std::filesystem::path root)
      : configDir_(std::move(configDir)), triggerFolder_(std::move(triggerFolder)), root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "home");
  }

  // Starts the next run; the one before must have ended (Kill or Stop).
  ChildProcess& Start() {
    run_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"app", "--headless", "--config-dir", configDir_.string()}, root_, root_ / "home",
        root_);
    return *run_;
  }

  // Ends the current run with SIGKILL; true when the signal is what ended it.
  bool Kill() {
    run_->Signal(SIGKILL);
    const ExitStatus status = run_->Wait(std::chrono::seconds(20));
    ++kills_;
    std::error_code ec;
    std::filesystem::remove(triggerFolder_ / triggers::kLockFileName, ec);
    return status.signal == SIGKILL;
  }

  // Asks the current run to stop (SIGTERM) and waits for its end.
  ExitStatus Stop(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    run_->Signal(SIGTERM);
    return run_->Wait(timeout);
  }

  int Kills() const { return kills_; }
  // The current run (the last one started).
  ChildProcess& Current() { return *run_; }

 private:
  std::filesystem::path configDir_, triggerFolder_, root_;
  std::unique_ptr<ChildProcess> run_;
  int kills_ = 0;
};

}  // namespace nolvo::testing
