// Browser mode: the same embedded interface and the same bridge operations as the desktop window, served over
// HTTP for machines without a window (a server, the systemd service). `POST /api/<Operation>` takes the JSON
// array of the operation's arguments and answers 200 with the result's JSON, or an error status with
// {"error": "<text>"}; `GET /api/events` is a text/event-stream of "triggersUpdated" that opens with one such
// event, so that a page that (re)connects reloads its list; every other GET serves an embedded file ("/" is the
// entry page). The interface's files hold no data and are served to anyone who passes the Host and Origin checks;
// the operations and the event stream also need `Authorization: Bearer <token>`.
//
// Anyone on the machine can connect, so nobody without the token may cost the agent more than a bounded amount:
// each connection's request head lives in a fixed memory pool, a head must be complete within a few seconds,
// bodies are limited whatever their encoding, and every client address has a bounded number of connections. When
// an address (or the whole server) is at its limit, a new connection takes the place of the oldest one that has
// never shown the token, so a flood cannot shut the token's holder out.
//
// Threading: Start and Stop are called by the program's main thread. One loop thread runs the HTTP library and
// every callback of it; all the per-connection state below belongs to that thread. Operations run on a small pool
// of worker threads while their connection is suspended, so a slow operation holds no other request up; an open
// event stream is a suspended connection and costs no thread. The bridge's event listener only counts and wakes
// the loop. Stop ends the listener, the open streams and the kept-alive connections at once, after the operations
// in progress (which WebMode cancels first) have returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/bridge_dispatcher.h"
#include "logging/logger.h"
#include "util/error.h"
#include "web/web_access.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace nolvo::web {

// A file of the interface to serve: its Content-Type and its bytes (which outlive the server).
struct StaticFile {
  std::string_view contentType;
  std::string_view bytes;
};
// Finds the file for a URL path such as "/index.html"; nullopt when there is none.
using StaticFiles = std::function<std::optional<StaticFile>(std::string_view path)>;

// What one client may cost.
struct WebServerLimits {
  // Per connection: request line, headers and read buffer. A head that does not fit is answered 431.
  std::size_t connectionMemory = 32 * 1024;
  // From the connection's start (or the end of its previous answer) to the last header line.
  std::chrono::milliseconds headDeadline = std::chrono::seconds(5);
  // A client without the token gets its whole answer within this time (one of the interface's files).
  std::chrono::milliseconds untrustedDeadline = std::chrono::seconds(30);
  // A connection that neither sends nor receives anything for this long is closed (not an open event stream).
  unsigned idleSeconds = 15;
  std::size_t maxBody = 8 * 1024 * 1024;
  int connectionsPerAddress = 64;
  int connections = 512;
};

struct WebServerOptions {
  WebAddress address;
  std::string token;
  StaticFiles files;
  // Operations that may run at once; more wait for a free thread.
  int operationThreads = 8;
  // How often an open event stream sends a comment, so that a closed browser is noticed.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(15);
  WebServerLimits limits;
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
  // "http://HOST:PORT/#token=<token>": the address that opens the interface. The token stays in the fragment,
  // which the browser never sends: the page keeps it and sends it with every call.
  std::string Url() const;
  // "http://HOST:PORT/": the same without the token.
  std::string BaseUrl() const;
  // Whether the listening socket is bound to a loopback address only (else the traffic crosses a network).
  bool LoopbackOnly() const { return loopbackOnly_; }

  struct Connection;
  struct Request;

 private:
  struct Callbacks;

  // The HTTP library's callbacks (loop thread).
  bool admit(const std::string& client);
  void connectionStarted(MHD_Connection* mhd, void** socketContext);
  void connectionClosed(void** socketContext);
  int handle(MHD_Connection* mhd, std::string_view url, std::string_view method, const char* upload,
             std::size_t* uploadSize, void** requestContext);
  int firstCall(Connection& conn, MHD_Connection* mhd, std::string_view url, std::string_view method,
                void** requestContext);
  void requestCompleted(MHD_Connection* mhd, void** requestContext);
  long readStream(Request& request, char* buffer, std::size_t max);

  // The loop and its helpers (loop thread).
  void loop();
  void wake();
  bool evictOne(const std::string* client);
  void closeSoon(Connection& conn);
  void sweep(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& next);
  void feedStreams(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& next);
  void resumeFinished();
  void resume(Request& request);

  void work();

  app::BridgeDispatcher& bridge_;
  logging::Logger logger_;
  WebServerOptions options_;
  std::unique_ptr<AccessPolicy> policy_;
  std::unique_ptr<app::BridgeSubscription> subscription_;
  MHD_Daemon* daemon_ = nullptr;
  int wakeFd_ = -1;
  int port_ = 0;
  bool loopbackOnly_ = true;
  std::thread loop_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::uint64_t> events_ = 0;

  // Loop thread only.
  std::list<std::unique_ptr<Connection>> connections_;
  std::map<std::string, int> liveByClient_;  // connections not yet told to close, by client address
  int live_ = 0;
  std::list<Request*> requests_;  // every request the server has taken and not yet completed
  std::list<Request*> streams_;
  std::uint64_t eventsSent_ = 0;
  bool resumed_ = false;  // a connection was resumed since the library's last turn

  // Operations waiting for a worker, and those done whose connection the loop resumes. `jobsMu_` guards both.
  std::mutex jobsMu_;
  std::condition_variable jobsCv_;
  std::deque<Request*> jobs_;
  std::vector<Request*> finished_;
  bool workersStop_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace nolvo::web
