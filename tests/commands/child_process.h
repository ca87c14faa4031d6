// Runs the real nolvo-fsa program as a child process with its own working directory and HOME, collecting its
// standard output and standard error in files, so tests can send it signals and read what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace nolvo::testing {

struct ExitStatus {
  bool exited = false;
  int code = -1;    // when exited
  int signal = 0;   // when killed by a signal
};

class ChildProcess {
 public:
  // `envChanges` holds "NAME=value" to set a variable and "NAME" alone to remove it.
  ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
               const std::filesystem::path& home, const std::filesystem::path& outputDir,
               const std::vector<std::string>& envChanges = {}, const std::string& program = NOLVO_FSA_BINARY)
      : out_(outputDir / "stdout.txt"), err_(outputDir / "stderr.txt") {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> changes{"HOME=" + home.string()};
    changes.insert(changes.end(), envChanges.begin(), envChanges.end());
    const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const bool changed = std::any_of(changes.begin(), changes.end(),
                                       [&](const std::string& c) { return nameOf(c) == nameOf(*e); });
      if (!changed) env.emplace_back(*e);
    }
    for (const auto& c : changes) {
      if (c.find('=') != std::string::npos) env.push_back(c);
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test program may have signals blocked; the agent must start with a clean mask like from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    const int rc = ::posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // Waits for the end of the process (killing it after `timeout`).
  ExitStatus Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (status_) return *status_;
    int st = 0;
    const bool ended = WaitFor(
        [&] {
          const pid_t r = ::waitpid(pid_, &st, WNOHANG);
          return r == pid_;
        },
        timeout);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    ExitStatus s;
    s.exited = WIFEXITED(st);
    s.code = s.exited ? WEXITSTATUS(st) : -1;
    s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    if (!ended) s.signal = -1;  // timed out
    status_ = s;
    return s;
  }

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

}  // namespace nolvo::testing
