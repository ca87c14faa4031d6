// One of this project's programs (the agent, the cloud simulator, a benchmark's helper) run as a child process
// for tests and benchmarks: started without a shell and with a clean signal mask, its standard output and error
// kept in files so that a test can read them at any time, its first line awaited (both programs announce their
// address there), and the process ended when the object goes away.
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
#include <string_view>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace nolvo::testing {

struct ExitStatus {
  bool exited = false;
  int code = -1;   // when exited
  int signal = 0;  // when killed by a signal; -1 when it had to be killed after the wait timed out
};

struct ProgramOptions {
  std::string program;
  std::vector<std::string> args;
  // Where "<outputName>stdout.txt" and "<outputName>stderr.txt" are written.
  std::filesystem::path outputDir;
  std::string outputName;
  std::optional<std::filesystem::path> cwd;
  // "NAME=value" sets a variable, "NAME" alone removes it; everything else is inherited.
  std::vector<std::string> envChanges;
  // Sent when the object goes away while the program still runs.
  int stopSignal = SIGKILL;
};

class ProgramProcess {
 public:
  explicit ProgramProcess(ProgramOptions options)
      : out_(options.outputDir / (options.outputName + "stdout.txt")),
        err_(options.outputDir / (options.outputName + "stderr.txt")),
        stopSignal_(options.stopSignal) {
    std::vector<std::string> argv{options.program};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> env = Environment(options.envChanges);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The calling program may have signals blocked; the child must start with a clean mask, as from a shell.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (::posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ProgramProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, stopSignal_);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  // The first complete line of standard output, without its end; empty when none came within `timeout`.
  std::string FirstLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    if (!started()) return {};
    std::string text;
    WaitFor([&] { return (text = Stdout()).find('\n') != std::string::npos; }, timeout);
    const auto end = text.find('\n');
    return end == std::string::npos ? std::string{} : text.substr(0, end);
  }

  // True once the process has ended, or at least its main thread has. A thread caught in a call that the kernel
  // cannot break off (one that a FUSE server took and then froze before answering) keeps a process that has
  // otherwise ended from being reaped, and so from having an exit status, until that call returns; no code of
  // the program runs meanwhile.
  bool MainThreadEnded() const {
    if (status_) return true;
    // "pid (name) S ...": the state follows the last parenthesis, since the name may hold one.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
    const auto name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'Z';
  }

  // Waits for the end of the process, killing it after `timeout`.
  ExitStatus Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (status_) return *status_;
    int st = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, timeout);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    ExitStatus s;
    s.exited = WIFEXITED(st);
    s.code = s.exited ? WEXITSTATUS(st) : -1;
    s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    if (!ended) s.signal = -1;
    status_ = s;
    return s;
  }

  std::string Stdout() const { return ReadFile(out_); }
  std::string Stderr() const { return ReadFile(err_); }

 private:
  static std::vector<std::string> Environment(const std::vector<std::string>& changes) {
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
    return env;
  }

  std::filesystem::path out_, err_;
  int stopSignal_;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

// The "http://host:port" address in a program's announcement line; empty when it names none.
inline std::string AddressIn(std::string_view line) {
  const auto at = line.find("http://");
  if (at == std::string_view::npos) return {};
  return std::string(line.substr(at, line.find_first_of(" \r\n", at) - at));
}

}  // namespace nolvo::testing
