// Browser mode: the same embedded interface and the same bridge operations as the desktop window, served over
// HTTP for machines without a window (a server, the systemd service). `POST /api/<Operation>` takes the JSON
// array of the operation's arguments and answers 200 with the result's JSON, or an error status with
// {"error": "<text>"}; `GET /api/events` is a Server-Sent Events stream of "triggersUpdated"; every other GET
// serves an embedded file ("/" is the entry page). Every request first passes the access rules of AccessPolicy;
// the page opened once with ?token=<token> receives the access cookie.
//
// Threading: Start and Stop are called by the program's main thread. Requests run on the server's own pool of
// threads; an event stream holds one of them for as long as it is open, so their number is capped. Stop ends
// the listener, the open streams and the kept-alive connections within about a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/bridge_dispatcher.h"
#include "logging/logger.h"
#include "util/error.h"
#include "web/web_access.h"

namespace httplib {
class Server;
}

namespace nolvo::web {

// A file of the interface to serve: its Content-Type and its bytes.
struct StaticFile {
  std::string_view contentType;
  std::string_view bytes;
};
// Finds the file for a URL path such as "/index.html"; nullopt when there is none.
using StaticFiles = std::function<std::optional<StaticFile>(std::string_view path)>;

struct WebServerOptions {
  WebAddress address;
  std::string token;
  StaticFiles files;
  int threads = 16;
  int maxEventStreams = 8;
  // How often an open event stream sends a comment, so that a closed browser is noticed.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(15);
};

class WebServer {
 public:
  WebServer(app::BridgeDispatcher& bridge, logging::Logger logger, WebServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the address and starts serving; returns the bound port.
  Result<int> Start();
  // Ends the listener, open event streams and kept-alive connections; waits for the server's threads.
  void Stop();

  int Port() const { return port_; }
  // "http://HOST:PORT/?token=<token>": the address that opens the interface and hands the browser its cookie.
  std::string Url() const;
  // "http://HOST:PORT/": the same without the token.
  std::string BaseUrl() const;

 private:
  void routes();
  void onEvent();

  app::BridgeDispatcher& bridge_;
  logging::Logger logger_;
  WebServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<AccessPolicy> policy_;
  std::unique_ptr<app::BridgeSubscription> subscription_;
  std::thread listener_;
  int port_ = 0;

  // The event streams wait here for a new event or the stop.
  struct Streams {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t events = 0;
    int open = 0;
    bool stopping = false;
  };
  std::shared_ptr<Streams> streams_ = std::make_shared<Streams>();
};

}  // namespace nolvo::web
