// The cloud simulator, run as its own program on a free loopback port for the end-to-end tests, with small
// helpers for its "/_sim/" inspection interface.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ioutils/drain_close.h"
#include "net/curl_http_client.h"
#include "support/test_support.h"

extern char** environ;

namespace nolvo::testing {

class SimProcess {
 public:
  // Starts the simulator with `args` and waits for the line that names its address.
  SimProcess(const std::vector<std::string>& args, const std::filesystem::path& outputDir)
      : out_(outputDir / "sim-stdout.txt"), err_(outputDir / "sim-stderr.txt") {
    // Port 0 lets the system pick a free port, so the address is known only from the line the
    // program prints.
    std::vector<std::string> argv{NOLVO_CLOUD_SIM_BINARY, "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child would inherit this thread's blocked signals; an empty mask makes sure the SIGTERM
    // sent by the destructor can reach it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // posix_spawn returns the error number and may leave the pid unset, so a failure is marked
    // with -1 for the destructor.
    if (::posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return;
    constexpr std::string_view kPrefix = "listening on ";
    // Waiting for the newline avoids reading half an address. After 20 seconds the code goes on,
    // and without the prefix the URL stays empty and Running() is false.
    WaitFor([&] { return ReadFile(out_).find('\n') != std::string::npos; }, std::chrono::seconds(20));
    const std::string line = ReadFile(out_);
    const auto at = line.find(kPrefix);
    // For "listening on X" and a newline, at is 0, the prefix is 13 long and the newline is at 14,
    // leaving 14 - 0 - 13 = 1 character.
    if (at != std::string::npos) url_ = line.substr(at + kPrefix.size(), line.find('\n') - at - kPrefix.size());
  }
  ~SimProcess() {
    // kill with -1 would signal every process the user may signal, so a failed start must be
    // skipped. waitpid then blocks until the child is gone and leaves no zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool Running() const { return !url_.empty(); }
  const std::string& Url() const { return url_; }
  std::string Stderr() const { return ReadFile(err_); }

  // A request to the simulator's own interface; a null JSON value when it fails.
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    net::Request req;
    req.Method = method;
    req.URL = url_ + path;
    if (!body.is_null()) {
      req.SetBody(body.dump());
      req.Header.Set("Content-Type", "application/json");
    }
    auto res = http_.Do(std::move(req));
    if (!res || res->StatusCode >= 300) return nullptr;
    auto bytes = ioutils::DrainClose(res->Body);
    if (!bytes) return nullptr;
    return nlohmann::json::parse(**bytes, nullptr, false);
  }
  // A failed Call gives null, and indexing a null value yields null again instead of throwing.
  nlohmann::json Tasks() { return Call("GET", "/_sim/tasks")["tasks"]; }
  nlohmann::json Stats() { return Call("GET", "/_sim/stats"); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::string url_;
  net::CurlHttpClient http_;
};

}  // namespace nolvo::testing
