/*
 * Serves the interface's files, its JSON operations and a stream of change events over HTTP, using
 * libmicrohttpd driven by one loop thread. An operation's connection is suspended while a worker
 * thread runs it through the bridge; the finished request returns by way of finished_ and an
 * eventfd, and the loop resumes it to send the answer. Bridge events only raise a counter and wake
 * the loop, which feeds the streams. Connections and requests belong to the loop thread, or to the
 * stopping thread after the join, and so need no lock; jobsMu_ guards what passes between loop and
 * workers.
 */
#include "web/web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fs/os_error.h"
#include "logging/guard.h"

namespace nolvo::web {

using Clock = std::chrono::steady_clock;
using logging::F;

namespace {

constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kEventsPath = "/api/events";

// The interface's own files and nothing else: no inline scripts, no other hosts, not inside another site's frame.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// A stream opens with a change, so that a page that (re)connects reloads whatever it may have missed meanwhile.
constexpr std::string_view kStreamOpening = "retry: 2000\n: connected\n\n";
// The empty line ends the event. feedStreams also searches for this exact text to see whether a
// change is already waiting.
constexpr std::string_view kTriggersUpdated = "event: triggersUpdated\ndata: triggersUpdated\n\n";
// A line that begins with a colon is a comment in the event-stream format, so the page gets no
// event from it.
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

// The peer's or the local address without its port; an IPv4 client of a dual-stack socket as plain IPv4.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  std::string out = text;
  if (out.starts_with("::ffff:") && out.find('.') != std::string::npos) out.erase(0, 7);
  return out;
}

bool IsLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

// The view points into memory the library keeps for the request, so copy it if it must live
// longer. A missing header and an empty one look the same here.
std::string_view HeaderValue(MHD_Connection* mhd, const char* name) {
  const char* value = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

void AddCommonHeaders(MHD_Response* response) {
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
}

// Takes over the caller's reference to the response. A queued response has a reference of its own
// in the library, so ours is dropped whether or not queuing worked.
MHD_Result Queue(MHD_Connection* mhd, unsigned status, MHD_Response* response) {
  if (response == nullptr) return MHD_NO;
  const MHD_Result queued = MHD_queue_response(mhd, status, response);
  MHD_destroy_response(response);
  return queued;
}

// `close`: the connection ends after the answer (a refused client gets no kept-alive connection to hold).
MHD_Result ReplyJson(MHD_Connection* mhd, unsigned status, std::string body, bool close = false) {
  // The body is a local string that dies on return, hence the copy.
  MHD_Response* response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  AddCommonHeaders(response);
  MHD_add_response_header(response, "Content-Type", "application/json");
  MHD_add_response_header(response, "Cache-Control", "no-store");
  if (close) MHD_add_response_header(response, "Connection", "close");
  return Queue(mhd, status, response);
}

// Bytes that are not valid UTF-8 are replaced in the output; the default handling would throw in
// the middle of an answer.
MHD_Result ReplyError(MHD_Connection* mhd, unsigned status, std::string_view text, bool close = false) {
  return ReplyJson(mhd, status,
                   nlohmann::json{{"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   close);
}

bool IsOperationName(std::string_view name) {
  return !name.empty() &&
         std::ranges::all_of(name, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

}  // namespace

// One TCP connection, from the library's start notice to its close notice.
struct WebServer::Connection {
  MHD_Connection* mhd = nullptr;
  int fd = -1;
  std::string client;       // the peer's address
  std::string local;        // the address the connection arrived at
  Clock::time_point since;  // start of the current request head, or of the answer once the head is in
  bool inHead = true;       // waiting for (the rest of) a request head
  // Set in firstCall and kept for the connection's life. It steers eviction and deadlines only:
  // every request still has its own token checked.
  bool trusted = false;     // has shown the token
  bool closing = false;     // shut down by the server; the library closes it at its next look
  // The connection's place in connections_, for removal without a search; list iterators stay
  // valid while other entries come and go.
  std::list<std::unique_ptr<Connection>>::iterator self;
};

// One request the server has taken: an operation (its body, then its reply) or an event stream.
struct WebServer::Request {
  enum class Kind { Operation, Events } kind = Kind::Operation;
  WebServer* server = nullptr;
  MHD_Connection* mhd = nullptr;
  // True from suspending the connection until resume(), which relies on it to resume a connection
  // no more than once.
  bool suspended = false;
  std::list<Request*>::iterator self;

  // An operation.
  std::string operation;
  std::string body;
  // Tells the call that ends the body from the call after the resume, which sends the answer.
  bool submitted = false;
  // If this and `panic` are both empty when the answer is due, the operation never ran.
  std::optional<app::BridgeReply> reply;
  std::string panic;

  // An event stream.
  std::string pending;
  Clock::time_point nextKeepAlive;
  // The place in streams_, set for event streams only; requestCompleted must not use it for an
  // operation.
  std::list<Request*>::iterator streamSelf;
};

// The library's C callbacks, forwarded to the server (all on the loop thread, or on the stopping thread once the
// loop has ended).
struct WebServer::Callbacks {
  // Runs before the library sets up the connection; MHD_NO makes it drop the new client.
  static MHD_Result Accept(void* cls, const sockaddr* address, socklen_t) {
    return static_cast<WebServer*>(cls)->admit(AddressText(address)) ? MHD_YES : MHD_NO;
  }
  static void Notify(void* cls, MHD_Connection* mhd, void** socketContext, MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<WebServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      server->connectionStarted(mhd, socketContext);
    } else {
      server->connectionClosed(socketContext);
    }
  }
  static MHD_Result Handle(void* cls, MHD_Connection* mhd, const char* url, const char* method, const char*,
                           const char* upload, size_t* uploadSize, void** requestContext) {
    auto* server = static_cast<WebServer*>(cls);
    try {
      return server->handle(mhd, url, method, upload, uploadSize, requestContext) != 0 ? MHD_YES : MHD_NO;
    } catch (...) {
      // An exception must not travel through the library's C frames, so it ends here and MHD_NO
      // closes the connection.
      LogPanic(server->logger_);
      return MHD_NO;
    }
  }
  static void Completed(void* cls, MHD_Connection* mhd, void** requestContext, MHD_RequestTerminationCode) {
    static_cast<WebServer*>(cls)->requestCompleted(mhd, requestContext);
  }
  static ssize_t Read(void* cls, uint64_t, char* buffer, size_t max) {
    auto* request = static_cast<Request*>(cls);
    return request->server->readStream(*request, buffer, max);
  }
  static void Log(void* cls, const char* format, va_list args) {
    char text[512];
    // Longer messages are cut to the 511 characters that fit.
    std::vsnprintf(text, sizeof text, format, args);
    std::string_view line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    static_cast<WebServer*>(cls)->logger_.Debug("Web server: " + std::string(line));
  }
};

WebServer::WebServer(app::BridgeDispatcher& bridge, logging::Logger logger, WebServerOptions options)
    : bridge_(bridge), logger_(std::move(logger)), options_(std::move(options)) {}

WebServer::~WebServer() { Stop(); }

// The port is the bound one, so the address is right only after Start has succeeded.
std::string WebServer::BaseUrl() const { return fmt::format("http://{}/", options_.address.Authority(port_)); }

// Browsers keep the part after "#" to themselves, so opening this address does not send the token
// in the request line.
std::string WebServer::Url() const { return BaseUrl() + "#token=" + options_.token; }

// Binds the address, then sets up the wake descriptor, the library, the access policy, the event
// subscription and the threads, in that order. The loop thread starts after everything it reads is
// in place. Returns the bound port, which differs from the requested one when that was 0.
Result<int> WebServer::Start() {
  const std::string& host = options_.address.host;
  const std::string authority = options_.address.Authority(options_.address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options_.address.port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Fail("could not listen on {} for the web interface: {}", authority, ::gai_strerror(rc));
  }
  int listener = -1;
  int family = AF_INET;
  int lastError = 0;
  for (addrinfo* ai = found; ai != nullptr && listener < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    // SO_REUSEADDR lets a restarted agent bind the port while old connections to it are still in
    // their closing wait.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      lastError = errno;
      ::close(fd);
      continue;
    }
    listener = fd;
    family = ai->ai_family;
  }
  ::freeaddrinfo(found);
  if (listener < 0) {
    return Fail("could not listen on {} for the web interface: {}", authority, fs::ErrnoText(lastError));
  }
  // Port 0 gets its real number at the bind, so the port is read back from the socket.
  sockaddr_storage bound{};
  socklen_t boundSize = sizeof bound;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundSize) != 0) {
    const int error = errno;
    ::close(listener);
    return Fail("could not listen on {} for the web interface: {}", authority, fs::ErrnoText(error));
  }
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                   : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  loopbackOnly_ = IsLoopback(bound);

  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int error = errno;
    ::close(listener);
    return Fail("could not start the web interface: {}", fs::ErrnoText(error));
  }
  const WebServerLimits& limits = options_.limits;
  // The library's own cap leaves room for connections already told to close, which still count until the loop's
  // next turn; the server's own limits are in admit().
  const auto libraryLimit = static_cast<unsigned>(2 * limits.connections + 16);
  // No flag for a library thread is set: the library works only when loop() calls MHD_run.
  // Suspending connections has to be allowed explicitly.
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (family == AF_INET6) flags |= MHD_USE_IPv6;
  daemon_ =
      MHD_start_daemon(flags, 0, &Callbacks::Accept, this, &Callbacks::Handle, this, MHD_OPTION_LISTEN_SOCKET, listener,
                       MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(limits.connectionMemory),
                       MHD_OPTION_CONNECTION_LIMIT, libraryLimit, MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds,
                       MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::Completed, this, MHD_OPTION_NOTIFY_CONNECTION,
                       &Callbacks::Notify, this, MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::Log, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    ::close(listener);
    ::close(wakeFd_);
    wakeFd_ = -1;
    return Fail("could not start the web interface on {}", authority);
  }
  // The policy compares the Host header's port with the bound port, so it can be made only now.
  policy_ = std::make_unique<AccessPolicy>(options_.token, options_.address, port_);
  stopping_ = false;
  // The callback touches nothing but the counter and the wake descriptor, which leaves the streams
  // to the loop thread.
  subscription_ = bridge_.Subscribe([this](std::string_view) {
    events_.fetch_add(1);
    wake();
  });
  workersStop_ = false;
  // At least one worker is started even if the option says zero; without one no operation would
  // ever be answered.
  for (int i = 0; i < std::max(1, options_.operationThreads); ++i) workers_.emplace_back([this] { work(); });
  loop_ = std::thread([this] { loop(); });
  logger_.Info(fmt::format("Web interface listening on {}", options_.address.Authority(port_)));
  return port_;
}

// The order matters: first no new events, then the loop ends, then the workers, and only then are
// the requests touched, since nobody else uses them any more. A second call, or one without a
// successful Start, does nothing.
void WebServer::Stop() {
  if (daemon_ == nullptr) return;
  subscription_.reset();
  stopping_ = true;
  wake();
  if (loop_.joinable()) loop_.join();
  {
    std::lock_guard lock(jobsMu_);
    workersStop_ = true;
  }
  jobsCv_.notify_all();
  // Waits for operations still running in the bridge, so a caller that wants a quick stop cancels
  // them first.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  {
    std::lock_guard lock(jobsMu_);
    // The queues hold plain pointers. The requests themselves are deleted in requestCompleted as
    // the library closes their connections.
    jobs_.clear();
    finished_.clear();
  }
  // The library refuses to stop with suspended connections; resumed, they are closed with the rest (the streams
  // end, an operation that never ran gets no answer).
  for (Request* request : requests_) {
    if (request->suspended) resume(*request);
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  ::close(wakeFd_);
  wakeFd_ = -1;
  logger_.Info("Web interface stopped");
}

// Ends the loop's wait from any thread. Several calls before the loop reads the descriptor merge
// into one wake-up, and a failed write on a full counter does no harm because the descriptor is
// readable already.
void WebServer::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

// Each turn lets the library work, resumes finished operations, feeds the streams and enforces the
// deadlines, then sleeps until a socket, a wake-up or the nearest deadline.
void WebServer::loop() {
  // The library's epoll descriptor becomes readable when one of its sockets needs attention, so a
  // single poll covers them all.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  const int libraryFd = info != nullptr ? info->epoll_fd : -1;
  while (!stopping_) {
    // Cleared before MHD_run, so that it reports the resumes made after it, which need another
    // turn at once.
    resumed_ = false;
    MHD_run(daemon_);
    const auto now = Clock::now();
    // A far starting value that the steps below only lower. The wait is rounded up, so a deadline
    // 2.3 ms away gives 3 ms and the loop does not wake just before it is due; 60 seconds is the
    // most it sleeps.
    auto next = now + std::chrono::hours(1);
    resumeFinished();
    feedStreams(now, next);
    sweep(now, next);

    // A resumed connection moves only at the library's next turn, which nothing on the sockets may announce.
    int waitMs = resumed_ ? 0 : static_cast<int>(
        std::clamp<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0, 60'000));
    MHD_UNSIGNED_LONG_LONG libraryMs = 0;
    // The library's own timeouts can shorten the wait but not lengthen it.
    if (MHD_get_timeout(daemon_, &libraryMs) == MHD_YES) {
      waitMs = std::min<int>(waitMs, static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(libraryMs, 60'000)));
    }
    pollfd fds[2] = {{.fd = libraryFd, .events = POLLIN, .revents = 0},
                     {.fd = wakeFd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, waitMs) < 0 && errno != EINTR) {
      // Retrying would spin: the interface stops serving, the agent goes on.
      logger_.Error("Web interface stopped serving: waiting for connections failed",
                    {F("error", fs::ErrnoText(errno))});
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      // Reading resets the counter; left unread, it would make every later poll return at once.
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
  }
}

// Decides on a new client before it has a Connection. The limit for its address is tested first,
// then the total; at either limit one older connection may give way. Evicting lowers both counts
// immediately, so a place freed for the first test also counts in the second.
bool WebServer::admit(const std::string& client) {
  if (stopping_) return false;
  const WebServerLimits& limits = options_.limits;
  if (auto it = liveByClient_.find(client);
      it != liveByClient_.end() && it->second >= limits.connectionsPerAddress && !evictOne(&client)) {
    return false;
  }
  if (live_ >= limits.connections && !evictOne(nullptr)) return false;
  return true;
}

// The oldest connection that has never shown the token, else the one of a token holder idle the longest. A token
// holder's operation in progress or open event stream is never taken.
bool WebServer::evictOne(const std::string* client) {
  Connection* chosen = nullptr;
  for (const auto& conn : connections_) {
    // Connections already closing have left the counts, so choosing one would free nothing.
    if (conn->closing || (client != nullptr && conn->client != *client)) continue;
    if (conn->trusted && !conn->inHead) continue;
    // Having no token outweighs age, and age decides among equals. With a token holder since 10
    // and two others since 50 and 30, the choice moves from 10 to 50 and ends at 30.
    if (chosen == nullptr || (chosen->trusted && !conn->trusted) ||
        (chosen->trusted == conn->trusted && conn->since < chosen->since)) {
      chosen = conn.get();
    }
  }
  if (chosen == nullptr) return false;
  closeSoon(*chosen);
  return true;
}

// Gives up the connection's place in the counts now, although the library closes it later. The
// object stays in connections_ until connectionClosed, so callers may use this while walking the
// list.
void WebServer::closeSoon(Connection& conn) {
  if (conn.closing) return;
  conn.closing = true;
  // The library sees the end of the stream at its next look and closes the connection itself.
  (void)::shutdown(conn.fd, SHUT_RDWR);
  // An address whose count falls to zero is removed, so the map does not grow with every client
  // ever seen.
  if (auto it = liveByClient_.find(conn.client); it != liveByClient_.end() && --it->second <= 0) {
    liveByClient_.erase(it);
  }
  --live_;
}

// Registers the connection and hands the library a plain pointer to it; connections_ owns the
// object, and the pointer holds until connectionClosed.
void WebServer::connectionStarted(MHD_Connection* mhd, void** socketContext) {
  auto conn = std::make_unique<Connection>();
  conn->mhd = mhd;
  conn->since = Clock::now();
  if (const auto* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD)) conn->fd = info->connect_fd;
  if (const auto* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
    conn->client = AddressText(info->client_addr);
  }
  // Asked of the connection's own socket: with a wildcard listener only this shows the address the
  // client really reached, which the Host check needs.
  sockaddr_storage local{};
  socklen_t localSize = sizeof local;
  if (conn->fd >= 0 && ::getsockname(conn->fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0) {
    conn->local = AddressText(reinterpret_cast<sockaddr*>(&local));
  }
  ++liveByClient_[conn->client];
  ++live_;
  Connection* raw = conn.get();
  connections_.push_back(std::move(conn));
  raw->self = std::prev(connections_.end());
  *socketContext = raw;
}

void WebServer::connectionClosed(void** socketContext) {
  auto* conn = static_cast<Connection*>(*socketContext);
  if (conn == nullptr) return;
  *socketContext = nullptr;
  // A connection that closeSoon shut down has been taken out of the counts already and must not be
  // subtracted twice.
  if (!conn->closing) {
    conn->closing = true;
    if (auto it = liveByClient_.find(conn->client); it != liveByClient_.end() && --it->second <= 0) {
      liveByClient_.erase(it);
    }
    --live_;
  }
  connections_.erase(conn->self);
}

// The library calls this several times for one request: once with the headers, then for each piece
// of the body, once more when the body is complete, and again after a suspended operation is
// resumed. The request context, empty at first, and `submitted` tell these stages apart.
int WebServer::handle(MHD_Connection* mhd, std::string_view url, std::string_view method, const char* upload,
                      std::size_t* uploadSize, void** requestContext) {
  const auto* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* conn = info != nullptr ? static_cast<Connection*>(info->socket_context) : nullptr;
  if (conn == nullptr) return MHD_NO;
  if (*requestContext == nullptr) return firstCall(*conn, mhd, url, method, requestContext);

  Request& request = *static_cast<Request*>(*requestContext);
  if (request.kind != Request::Kind::Operation) return MHD_YES;
  if (*uploadSize > 0) {
    // Whatever the encoding (chunked has no length to check up front): past the limit the connection ends.
    if (request.body.size() + *uploadSize > options_.limits.maxBody) return MHD_NO;
    request.body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  // The body is complete. The worker reads it without a lock, which works because nothing changes
  // it once the request is queued.
  if (!request.submitted) {
    if (stopping_) return ReplyError(mhd, 503, "the agent is stopping", true);
    request.submitted = true;
    // While suspended, the connection is left alone by the library, so the request stays in place
    // for the worker.
    MHD_suspend_connection(mhd);
    request.suspended = true;
    {
      std::lock_guard lock(jobsMu_);
      jobs_.push_back(&request);
    }
    jobsCv_.notify_one();
    return MHD_YES;
  }
  // Reached after the resume. Reading the result needs no lock here: the worker stored it under
  // jobsMu_, and the loop took the request from finished_ under the same mutex.
  if (!request.panic.empty()) return ReplyError(mhd, 500, request.panic);
  // Stop resumed a request that no worker had run.
  if (!request.reply) return ReplyError(mhd, 503, "the agent is stopping", true);
  // The operation ran and reported an error of its own, which is kept apart from the 500 of an
  // exception.
  if (!request.reply->ok) return ReplyError(mhd, 422, request.reply->body);
  return ReplyJson(mhd, 200, std::move(request.reply->body));
}

// Handles a request once its headers are in: access check first, then a file, the event stream or
// the start of an operation. Answers given here leave the request context empty, so
// requestCompleted has nothing to delete for them.
int WebServer::firstCall(Connection& conn, MHD_Connection* mhd, std::string_view url, std::string_view method,
                         void** requestContext) {
  // The head deadline ends here. Until the token is shown, sweep now measures the answer's time
  // from this moment.
  conn.inHead = false;
  conn.since = Clock::now();
  AccessRequest access{
      .host = HeaderValue(mhd, "Host"), .authorization = HeaderValue(mhd, "Authorization"), .localAddress = conn.local};
  // Set only if the header was sent: the policy lets a missing origin pass but compares an empty
  // one.
  if (const char* origin = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Origin")) access.origin = origin;
  const Access verdict = policy_->Check(access);
  if (verdict == Access::ForeignHost) return ReplyError(mhd, 403, "this address does not serve the interface", true);
  if (verdict == Access::ForeignOrigin) return ReplyError(mhd, 403, "requests from other sites are refused", true);

  // The interface's files hold no data: served without the token (the page brings it along from its address).
  if (!url.starts_with(kApiPrefix)) {
    // A client without the token loses its connection after an error, while a token holder may
    // keep using it.
    if (method != "GET" && method != "HEAD") return ReplyError(mhd, 404, "not found", verdict != Access::Allowed);
    const std::string path = url == "/" ? "/index.html" : std::string(url);
    auto file = options_.files ? options_.files(path) : std::nullopt;
    if (!file) return ReplyError(mhd, 404, "not found", verdict != Access::Allowed);
    // The library reads the bytes in place without a copy, so they must outlive the response.
    MHD_Response* response = MHD_create_response_from_buffer(file->bytes.size(), const_cast<char*>(file->bytes.data()),
                                                             MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    AddCommonHeaders(response);
    MHD_add_response_header(response, "Content-Type", std::string(file->contentType).c_str());
    // The browser may store the file but has to ask again before using it, so a new version of the
    // interface is picked up.
    MHD_add_response_header(response, "Cache-Control", "no-cache");
    if (file->contentType.starts_with("text/html")) {
      MHD_add_response_header(response, "Content-Security-Policy", kContentSecurityPolicy);
    }
    return Queue(mhd, 200, response);
  }
  if (verdict != Access::Allowed) {
    return ReplyError(mhd, 401, "the access token is missing or wrong: open the address printed when the agent started",
                      true);
  }
  conn.trusted = true;

  if (url == kEventsPath && method == "GET") {
    auto request = std::make_unique<Request>();
    request->kind = Request::Kind::Events;
    request->mhd = mhd;
    request->server = this;
    request->pending = std::string(kStreamOpening) + std::string(kTriggersUpdated);
    request->nextKeepAlive = Clock::now() + options_.keepAlive;
    // The size is unknown, so the library keeps calling Read for up to 4096 bytes at a time until
    // the stream ends.
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Callbacks::Read, request.get(), nullptr);
    if (response == nullptr) return MHD_NO;
    AddCommonHeaders(response);
    MHD_add_response_header(response, "Content-Type", "text/event-stream");
    MHD_add_response_header(response, "Cache-Control", "no-store");
    // The request is still owned by the local pointer here, so a failure frees it before it enters
    // a list.
    if (Queue(mhd, 200, response) != MHD_YES) return MHD_NO;
    Request* raw = request.release();
    requests_.push_back(raw);
    raw->self = std::prev(requests_.end());
    streams_.push_back(raw);
    raw->streamSelf = std::prev(streams_.end());
    *requestContext = raw;
    return MHD_YES;
  }

  // "/api/" alone leaves an empty name and "/api/a/b" one with a slash; both are answered with
  // 404.
  const std::string_view operation = url.substr(kApiPrefix.size());
  if (method != "POST" || !IsOperationName(operation)) return ReplyError(mhd, 404, "not found");
  if (!bridge_.Knows(operation)) {
    return ReplyError(mhd, 404, fmt::format("unknown operation \"{}\"", operation));
  }
  // Refuses a body that is declared too large before any of it arrives. A chunked body declares no
  // length and is measured piece by piece in handle().
  if (const std::string_view length = HeaderValue(mhd, "Content-Length"); !length.empty()) {
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
    if (ec != std::errc() || size > options_.limits.maxBody) {
      return ReplyError(mhd, 413, "the request is too large", true);
    }
  }
  auto request = std::make_unique<Request>();
  request->kind = Request::Kind::Operation;
  request->mhd = mhd;
  request->server = this;
  request->operation = std::string(operation);
  // From here on the request belongs to the library's context pointer, and requestCompleted
  // deletes it.
  Request* raw = request.release();
  requests_.push_back(raw);
  raw->self = std::prev(requests_.end());
  *requestContext = raw;
  // No answer is queued yet, which tells the library to go on and deliver the body.
  return MHD_YES;
}

// Runs at the end of a request, answered or broken off, and is the one place where a Request is
// deleted.
void WebServer::requestCompleted(MHD_Connection* mhd, void** requestContext) {
  if (const auto* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
    if (auto* conn = static_cast<Connection*>(info->socket_context)) {
      // A kept-alive connection now waits for its next request, under a fresh head deadline.
      conn->inHead = true;
      conn->since = Clock::now();
    }
  }
  auto* request = static_cast<Request*>(*requestContext);
  if (request == nullptr) return;
  *requestContext = nullptr;
  if (request->kind == Request::Kind::Events) streams_.erase(request->streamSelf);
  requests_.erase(request->self);
  delete request;
}

// The library calls this when it can send more of a stream. Returning 0 after suspending means
// nothing for now; the end marker closes the stream.
long WebServer::readStream(Request& request, char* buffer, std::size_t max) {
  if (request.pending.empty()) {
    // Text still pending is sent before the stream ends, as this is reached only with an empty
    // buffer.
    if (stopping_) return MHD_CONTENT_READER_END_OF_STREAM;
    // Nothing to send: the connection waits without the loop looking at it, until an event or a keep-alive.
    MHD_suspend_connection(request.mhd);
    request.suspended = true;
    return 0;
  }
  // What does not fit stays for the next call: with room for 40 bytes and 46 pending, 6 remain.
  const std::size_t n = std::min(max, request.pending.size());
  std::memcpy(buffer, request.pending.data(), n);
  request.pending.erase(0, n);
  return static_cast<long>(n);
}

void WebServer::resume(Request& request) {
  if (!request.suspended) return;
  request.suspended = false;
  MHD_resume_connection(request.mhd);
  resumed_ = true;
}

// The list is swapped out under the lock and worked through after it, so the workers are not held
// up by the resumes.
void WebServer::resumeFinished() {
  std::vector<Request*> finished;
  {
    std::lock_guard lock(jobsMu_);
    finished.swap(finished_);
  }
  for (Request* request : finished) resume(*request);
}

void WebServer::feedStreams(Clock::time_point now, Clock::time_point& next) {
  // Read once per turn: an event that arrives later makes the counter differ again on the next
  // turn. If it went from 5 to 8, the streams still get a single message.
  const std::uint64_t events = events_.load();
  const bool changed = events != eventsSent_;
  eventsSent_ = events;
  for (Request* stream : streams_) {
    // One message stands for any number of changes since the last: the interface reloads its list.
    if (changed && stream->pending.find(kTriggersUpdated) == std::string::npos) stream->pending += kTriggersUpdated;
    if (now >= stream->nextKeepAlive) {
      // Other pending text keeps the connection busy just as well, so the filler is added only to
      // an empty buffer.
      if (stream->pending.empty()) stream->pending = kKeepAlive;
      // Counted from now and not from the missed time, so a late turn does not cause a burst of
      // keep-alives.
      stream->nextKeepAlive = now + options_.keepAlive;
    }
    // Makes the loop wake for the earliest keep-alive of any stream.
    next = std::min(next, stream->nextKeepAlive);
    if (!stream->pending.empty()) resume(*stream);
  }
}

// Closes connections that are past their deadline and lowers `next` to the nearest one still
// ahead.
void WebServer::sweep(Clock::time_point now, Clock::time_point& next) {
  const WebServerLimits& limits = options_.limits;
  for (const auto& conn : connections_) {
    if (conn->closing) continue;
    Clock::time_point deadline;
    // This also covers idle kept-alive connections between two requests, including those that have
    // shown the token.
    if (conn->inHead) {
      deadline = conn->since + limits.headDeadline;
    } else if (!conn->trusted) {
      deadline = conn->since + limits.untrustedDeadline;
    } else {
      continue;  // a token holder's operation or event stream
    }
    if (deadline <= now) {
      closeSoon(*conn);
    } else {
      next = std::min(next, deadline);
    }
  }
}

// A worker's life: take a request, run it without holding the lock, store the result, wake the
// loop. Several workers can thus run operations side by side.
void WebServer::work() {
  for (;;) {
    Request* request = nullptr;
    {
      std::unique_lock lock(jobsMu_);
      jobsCv_.wait(lock, [&] { return workersStop_ || !jobs_.empty(); });
      // Stopping takes precedence over waiting jobs: what is still queued is not run.
      if (workersStop_) return;
      request = jobs_.front();
      jobs_.pop_front();
    }
    std::optional<app::BridgeReply> reply;
    std::string panic;
    try {
      // An empty body stands for an empty JSON array.
      reply = bridge_.Dispatch(request->operation, request->body.empty() ? "[]" : request->body);
    } catch (...) {
      // Left uncaught, the exception would end the whole process; instead its text becomes the 500
      // answer and the worker goes on.
      LogPanic(logger_);
      panic = "panic: " + CurrentExceptionText();
    }
    {
      std::lock_guard lock(jobsMu_);
      request->reply = std::move(reply);
      request->panic = std::move(panic);
      // The worker must not touch the request after this lock is released: the loop may answer and
      // delete it at once.
      finished_.push_back(request);
    }
    wake();
  }
}

}  // namespace nolvo::web
