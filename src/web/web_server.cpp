#include "web/web_server.h"

#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/guard.h"

namespace nolvo::web {

using logging::F;

namespace {

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::size_t kMaxRequestBody = 8 * 1024 * 1024;

// The interface's own files and nothing else: no inline scripts, no other hosts, not inside another site's frame.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

void replyError(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

std::string_view header(const httplib::Request& req, const char* name) {
  auto it = req.headers.find(name);
  return it == req.headers.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

WebServer::WebServer(app::BridgeDispatcher& bridge, logging::Logger logger, WebServerOptions options)
    : bridge_(bridge), logger_(std::move(logger)), options_(std::move(options)) {}

WebServer::~WebServer() { Stop(); }

std::string WebServer::BaseUrl() const { return fmt::format("http://{}/", options_.address.Authority(port_)); }

std::string WebServer::Url() const { return BaseUrl() + "?token=" + options_.token; }

Result<int> WebServer::Start() {
  server_ = std::make_unique<httplib::Server>();
  const int threads = options_.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  // Short waits everywhere, so that a stop never waits long for an idle or slow connection.
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(1, 0);
  server_->set_write_timeout(2, 0);
  server_->set_payload_max_length(kMaxRequestBody);
  server_->set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}, {"X-Frame-Options", "DENY"}});

  const std::string& host = options_.address.host;
  const int port = options_.address.port == 0
                       ? server_->bind_to_any_port(host)
                       : (server_->bind_to_port(host, options_.address.port) ? options_.address.port : -1);
  if (port <= 0) {
    server_.reset();
    return Fail("could not listen on {} for the web interface", options_.address.Authority(options_.address.port));
  }
  port_ = port;
  policy_ = std::make_unique<AccessPolicy>(options_.token, options_.address, port_);
  routes();
  subscription_ = bridge_.Subscribe([this](std::string_view) { onEvent(); });
  auto listenerEnded = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::thread([this, listenerEnded] {
    server_->listen_after_bind();
    *listenerEnded = true;
  });
  // A stop before the listener runs would be lost (the library only stops a running server), and the join in
  // Stop would wait for ever.
  while (!server_->is_running() && !*listenerEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  logger_.Info(fmt::format("Web interface listening on {}", options_.address.Authority(port_)));
  return port_;
}

void WebServer::Stop() {
  if (!server_) return;
  subscription_.reset();
  {
    std::lock_guard lock(streams_->mu);
    streams_->stopping = true;
  }
  streams_->cv.notify_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
  server_.reset();
  logger_.Info("Web interface stopped");
}

void WebServer::onEvent() {
  {
    std::lock_guard lock(streams_->mu);
    ++streams_->events;
  }
  streams_->cv.notify_all();
}

void WebServer::routes() {
  using httplib::Request;
  using httplib::Response;
  using HandlerResponse = httplib::Server::HandlerResponse;

  server_->set_pre_routing_handler([this](const Request& req, Response& res) {
    AccessRequest access{.host = header(req, "Host"),
                         .authorization = header(req, "Authorization"),
                         .cookie = header(req, "Cookie"),
                         .localAddress = req.local_addr};
    if (req.has_header("Origin")) access.origin = header(req, "Origin");
    switch (policy_->Check(access)) {
      case Access::Allowed: return HandlerResponse::Unhandled;
      case Access::ForeignHost:
        replyError(res, 403, "this address does not serve the interface");
        return HandlerResponse::Handled;
      case Access::ForeignOrigin:
        replyError(res, 403, "requests from other sites are refused");
        return HandlerResponse::Handled;
      case Access::NoToken: break;
    }
    // The page opened with its token: the browser gets the cookie and the entry page without the token in its
    // address (so that it stays out of the history and the screen). Always the root: a path taken from the request
    // ("//elsewhere") would make this an open redirect.
    if ((req.method == "GET" || req.method == "HEAD") && !req.path.starts_with(kApiPrefix) && req.has_param("token") &&
        policy_->IsToken(req.get_param_value("token"))) {
      res.set_header("Set-Cookie",
                     fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kAccessCookieName, options_.token));
      res.set_header("Cache-Control", "no-store");
      res.set_redirect("/", 303);
      return HandlerResponse::Handled;
    }
    replyError(res, 401, "the access token is missing or wrong: open the address printed when the agent started");
    return HandlerResponse::Handled;
  });

  server_->set_exception_handler([this](const Request&, Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (...) {
      LogPanic(logger_);
      replyError(res, 500, "panic: " + CurrentExceptionText());
    }
  });
  server_->set_error_handler([](const Request&, Response& res) {
    if (res.body.empty()) replyError(res, res.status, res.status == 404 ? "not found" : "request refused");
  });

  server_->Post(R"(/api/([A-Za-z]+))", [this](const Request& req, Response& res) {
    const std::string operation = req.matches[1];
    if (!bridge_.Knows(operation)) return replyError(res, 404, fmt::format("unknown operation \"{}\"", operation));
    const app::BridgeReply reply = bridge_.Dispatch(operation, req.body.empty() ? "[]" : req.body);
    if (!reply.ok) return replyError(res, 422, reply.body);
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(reply.body, "application/json");
  });

  server_->Get("/api/events", [this](const Request&, Response& res) {
    auto streams = streams_;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(streams->mu);
      if (streams->stopping) return replyError(res, 503, "the agent is stopping");
      if (streams->open >= options_.maxEventStreams) return replyError(res, 503, "too many open event streams");
      ++streams->open;
      seen = streams->events;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [streams, seen, greeted = false, keepAlive = options_.keepAlive](std::size_t, httplib::DataSink& sink) mutable {
          if (!greeted) {
            greeted = true;
            constexpr std::string_view hello = "retry: 2000\n: connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::unique_lock lock(streams->mu);
          const bool changed =
              streams->cv.wait_for(lock, keepAlive, [&] { return streams->stopping || streams->events != seen; });
          if (streams->stopping) {
            lock.unlock();
            sink.done();
            return true;
          }
          seen = streams->events;
          lock.unlock();
          // One message stands for any number of changes since the last: the interface reloads its list.
          const std::string_view text = changed ? std::string_view("event: triggersUpdated\ndata: triggersUpdated\n\n")
                                                : std::string_view(": keep-alive\n\n");
          return sink.write(text.data(), text.size());
        },
        [streams](bool) {
          std::lock_guard lock(streams->mu);
          --streams->open;
        });
  });

  server_->Get(".*", [this](const Request& req, Response& res) {
    if (req.path.starts_with(kApiPrefix)) return replyError(res, 404, "not found");
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    auto file = options_.files ? options_.files(path) : std::nullopt;
    if (!file) return replyError(res, 404, "not found");
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    if (file->contentType.starts_with("text/html")) res.set_header("Content-Security-Policy", kContentSecurityPolicy);
    res.set_content(file->bytes.data(), file->bytes.size(), std::string(file->contentType));
  });
}

}  // namespace nolvo::web
