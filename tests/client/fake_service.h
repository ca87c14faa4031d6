// A stand-in for the cloud service on a loopback port: a token endpoint that hands out numbered tokens, and
// API answers that the test sets per method and path. Every request is recorded.
#pragma once

#include <map>

#include "net/test_http_server.h"

namespace nolvo::testing {

struct Answer {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
};

class FakeService {
 public:
  static constexpr const char* kClientId = "client-7";
  static constexpr const char* kClientSecret = "s3cr3t&=+ /value";

  FakeService() {
    server.Handle([this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
  }

  std::string BaseUrl() const { return server.BaseUrl(); }

  // Token answers, used in turn (the last repeats); by default {"access_token":"token-<n>","expires_in":3600}.
  void SetTokenAnswers(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    tokenAnswers_ = std::move(answers);
  }
  void SetTokenDelay(std::chrono::milliseconds delay) { tokenDelayMs_ = delay.count(); }

  // Answers for "METHOD /path" (path without query), used in turn (the last repeats); default 200 "{}".
  void SetAnswers(const std::string& methodAndPath, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    apiAnswers_[methodAndPath] = std::move(answers);
  }

  std::vector<RecordedRequest> TokenRequests() const { return Filter(true); }
  std::vector<RecordedRequest> ApiRequests() const { return Filter(false); }

  TestHttpServer server;

 private:
  static bool IsToken(const std::string& path) { return path.ends_with("/oauth/token"); }

  std::vector<RecordedRequest> Filter(bool token) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.Requests()) {
      if (IsToken(r.path) == token) out.push_back(r);
    }
    return out;
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    Answer answer;
    if (IsToken(req.path)) {
      if (tokenDelayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(tokenDelayMs_.load()));
      std::lock_guard lock(mu_);
      const int n = ++tokenCount_;
      if (tokenAnswers_.empty()) {
        answer.body = "{\"access_token\":\"token-" + std::to_string(n) + "\",\"expires_in\":3600,\"token_type\":\"bearer\"}";
      } else {
        answer = tokenAnswers_[std::min<std::size_t>(n - 1, tokenAnswers_.size() - 1)];
      }
    } else {
      std::lock_guard lock(mu_);
      const std::string key = req.method + " " + req.path;
      auto it = apiAnswers_.find(key);
      if (it != apiAnswers_.end() && !it->second.empty()) {
        const std::size_t n = apiCounts_[key]++;
        answer = it->second[std::min(n, it->second.size() - 1)];
      }
    }
    res.status = answer.status;
    if (!answer.body.empty()) res.set_content(answer.body, answer.contentType.c_str());
  }

  mutable std::mutex mu_;
  std::vector<Answer> tokenAnswers_;
  std::atomic<long> tokenDelayMs_{0};
  int tokenCount_ = 0;
  std::map<std::string, std::vector<Answer>> apiAnswers_;
  std::map<std::string, std::size_t> apiCounts_;
};

}  // namespace nolvo::testing
