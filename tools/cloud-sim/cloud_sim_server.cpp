/*
 * Assembles the simulator's services, HTTP server and two route tables into one object and runs
 * the accept loop on a background thread. Create settles the project catalog before any object
 * exists, so a bad seed comes back as an error instead of a half-built server. The constructor
 * then wires routes and handlers, and Start binds the port and begins listening. Handlers keep
 * references to the services and to this object, so it must stay at one address, which the
 * unique_ptr from Create provides.
 */
#include "cloud_sim_server.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "api_routes.h"
#include "control_routes.h"
#include "http_util.h"
#include "sim_http_server.h"

namespace nolvo::cloudsim {

std::expected<std::unique_ptr<CloudSimServer>, std::string> CloudSimServer::Create(SimOptions options) {
  std::expected<ProjectCatalog, std::string> catalog = ProjectCatalog::BuiltIn();
  // An in-memory seed wins over a seed file, and the built-in catalog remains when neither is
  // given.
  if (options.seed) {
    catalog = ProjectCatalog::FromJson(*options.seed);
  } else if (!options.seedFile.empty()) {
    catalog = ProjectCatalog::FromFile(options.seedFile);
  }
  if (!catalog) return std::unexpected(catalog.error());
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<CloudSimServer>(new CloudSimServer(std::move(options), std::move(*catalog)));
}

CloudSimServer::CloudSimServer(SimOptions options, ProjectCatalog catalog)
    : services_(std::make_unique<SimServices>(options, std::move(catalog))),
      server_(std::make_unique<SimHttpServer>()) {
  // A callback rather than a string, since port_ is still 0 here and the address is known only
  // after Start has bound.
  auto baseUrl = [this] { return BaseUrl(); };
  apiRoutes_ = std::make_unique<ApiRoutes>(*services_, baseUrl);
  controlRoutes_ = std::make_unique<ControlRoutes>(*services_, baseUrl);

  // Options filled in by code skip the command line's range check, so the floor is applied here
  // too: 2 becomes 8.
  const int threads = std::max(8, services_->options.threads);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  server_->set_keep_alive_max_count(10000);
  server_->set_tcp_nodelay(true);
  apiRoutes_->Register(*server_);
  controlRoutes_->Register(*server_);

  server_->set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req,
                                                                          httplib::Response& res) {
    // Handlers always write a body; an empty one means that no route matched or the library refused the request.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404) {
      services_->stats.CountUnmatched(req.method, req.path);
      SendMessage(res, 404, fmt::format("No endpoint for {} {}", req.method, req.path));
    } else {
      SendMessage(res, res.status, fmt::format("HTTP {}", res.status));
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    SendMessage(res, 500, fmt::format("Simulator failure: {}", what));
  });
  if (services_->options.logRequests) {
    server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.target.c_str(), res.status);
    });
  }
}

CloudSimServer::~CloudSimServer() { Stop(); }

std::string CloudSimServer::BaseUrl() const {
  const std::string& host = services_->options.host;
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port_);
  return fmt::format("http://{}:{}", host, port_);
}

std::expected<int, std::string> CloudSimServer::Start() {
  if (listener_.joinable()) return port_;
  const SimOptions& options = services_->options;
  if (options.port == 0) {
    port_ = server_->bind_to_any_port(options.host);
  } else {
    port_ = server_->bind_to_port(options.host, options.port) ? options.port : -1;
  }
  // Both bind calls signal failure as -1 here. Going back to 0 keeps Port() from reporting -1, and
  // as no thread exists yet, Start can be called again.
  if (port_ <= 0) {
    port_ = 0;
    return std::unexpected(fmt::format("cannot listen on {}:{}", options.host, options.port));
  }
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs, so do not hand out a server that could not be stopped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port_;
}

void CloudSimServer::Stop() {
  if (!listener_.joinable()) return;
  // The order matters: join() would wait forever on an accept loop that had not been told to stop.
  server_->stop();
  listener_.join();
}

}  // namespace nolvo::cloudsim
