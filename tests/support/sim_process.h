// The cloud simulator, run as its own program on a free loopback port, with small helpers for its "/_sim/"
// inspection interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ioutils/drain_close.h"
#include "net/curl_http_client.h"
#include "support/program_process.h"
#include "support/test_support.h"

namespace nolvo::testing {

class SimProcess {
 public:
  // Starts the simulator with `args` and waits for the line that names its address. Its output goes to
  // `outputDir`, or to a folder of its own when none is given.
  explicit SimProcess(const std::vector<std::string>& args = {},
                      std::optional<std::filesystem::path> outputDir = std::nullopt)
      : ownDir_(outputDir ? nullptr : std::make_unique<TempDir>()),
        process_({.program = NOLVO_CLOUD_SIM_BINARY,
                  .args = WithFreePort(args),
                  .outputDir = outputDir ? *outputDir : ownDir_->path(),
                  .outputName = "sim-",
                  .stopSignal = SIGTERM}),
        url_(AddressIn(process_.FirstLine())) {
    const auto colon = url_.rfind(':');
    if (colon != std::string::npos && colon > 5) port_ = std::stoi(url_.substr(colon + 1));
  }

  bool Running() const { return !url_.empty(); }
  const std::string& Url() const { return url_; }
  int Port() const { return port_; }
  // The service's API address by its name below localhost, as a signed-in agent would use it.
  std::string ApiUrl() const { return "http://api.localhost:" + std::to_string(port_); }
  std::string Stderr() const { return process_.Stderr(); }

  // A request to the simulator's own interface; a null JSON value when it fails.
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    const auto answer = Send(method, path, body);
    if (!answer) return nullptr;
    return nlohmann::json::parse(*answer, nullptr, false);
  }
  // The answer's bytes as they came, for what is no JSON (a task's upload); nothing when the request fails.
  std::optional<std::string> Bytes(const std::string& path) { return Send("GET", path, nullptr); }
  nlohmann::json Tasks() { return Call("GET", "/_sim/tasks")["tasks"]; }
  nlohmann::json Stats() { return Call("GET", "/_sim/stats"); }

 private:
  std::optional<std::string> Send(const std::string& method, const std::string& path, const nlohmann::json& body) {
    net::Request req;
    req.Method = method;
    req.URL = url_ + path;
    if (!body.is_null()) {
      req.SetBody(body.dump());
      req.Header.Set("Content-Type", "application/json");
    }
    auto res = http_.Do(std::move(req));
    if (!res || res->StatusCode >= 300) return std::nullopt;
    auto bytes = ioutils::DrainClose(res->Body);
    if (!bytes) return std::nullopt;
    return std::string(**bytes);
  }

  static std::vector<std::string> WithFreePort(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", "0"});
    return args;
  }

  std::unique_ptr<TempDir> ownDir_;
  ProgramProcess process_;
  std::string url_;
  int port_ = 0;
  net::CurlHttpClient http_;
};

}  // namespace nolvo::testing
