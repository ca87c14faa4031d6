// The cloud simulator program on a free loopback port, with a plain client for its "/_sim/" interface.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ioutils/drain_close.h"
#include "net/curl_http_client.h"

extern char** environ;

namespace nolvo::testing {

class CloudSimProgram {
 public:
  explicit CloudSimProgram(std::vector<std::string> extraArgs = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> args{NOLVO_CLOUD_SIM_BINARY, "--port", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Its one line of output names the address it listens on.
    std::string line;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0 &&
           ::read(fds[0], &c, 1) == 1) {
      line.push_back(c);
    }
    ::close(fds[0]);
    const auto at = line.find("http://");
    if (at != std::string::npos) url_ = line.substr(at, line.find_first_of(" \r\n", at) - at);
    const auto colon = url_.rfind(':');
    if (colon != std::string::npos) port_ = std::stoi(url_.substr(colon + 1));
  }
  ~CloudSimProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  CloudSimProgram(const CloudSimProgram&) = delete;
  CloudSimProgram& operator=(const CloudSimProgram&) = delete;

  bool Running() const { return port_ > 0; }
  int Port() const { return port_; }
  // The service's API address by its name below localhost, as a signed-in agent would use it.
  std::string ApiUrl() const { return "http://api.localhost:" + std::to_string(port_); }

  // A call of the inspection interface; null when it fails.
  nlohmann::json Control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    net::Request request;
    request.Method = method;
    request.URL = url_ + path;
    if (!body.is_null()) {
      request.Header.Set("Content-Type", "application/json");
      request.SetBody(body.dump());
    }
    auto response = http_.Do(std::move(request));
    if (!response || response->StatusCode >= 300) return nullptr;
    auto bytes = ioutils::DrainClose(response->Body);
    return bytes ? nlohmann::json::parse(**bytes, nullptr, false) : nullptr;
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
  int port_ = 0;
  net::CurlHttpClient http_;
};

}  // namespace nolvo::testing
