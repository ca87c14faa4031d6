// cpp-httplib's server with the connection handling replaced by our own, for four things the library does not
// offer: the raw text of the "X-Nolvo-Tags" header (the library percent-decodes header values, which loses what
// the client actually escaped), dropping a connection without an answer from inside a handler, holding a request
// for a while in a way that lets go when its client hangs up or the server stops, and a stop that does not wait
// for idle kept-alive connections to time out. It also reads a request that announces neither a length nor
// chunked coding as having no body, as HTTP says, where the library would wait for more.
//
// Threads: each connection is served on one worker of the pool; the static calls act on the connection of the
// calling worker. Stop (the library's stop()) may come from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include <httplib.h>

namespace nolvo::cloudsim {

// The request header under which a handler finds the raw "X-Nolvo-Tags" value. Any header of this name sent by
// the client is removed first.
inline constexpr std::string_view kRawTagsHeader = "X-Sim-Raw-Nolvo-Tags";

class SimHttpServer : public httplib::Server {
 public:
  // Closes the connection of the request being handled on this thread without an answer; the client sees the
  // connection end ("empty reply"). Returns false outside a handler.
  static bool DropCurrentConnection();

  // How a pause of the current request ended.
  enum class PauseEnd {
    Elapsed,     // the whole pause went by
    ClientGone,  // the client hung up (or shut its sending side), so nobody waits for the answer any longer
    Stopping,    // the server is stopping
  };
  // Holds the request being handled on this thread for `length`, ending early when its client hangs up or the
  // server stops, so that a long pause neither keeps a worker from a client that went away nor delays a stop.
  // Outside a handler it just waits.
  static PauseEnd PauseCurrentRequest(std::chrono::milliseconds length);

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace nolvo::cloudsim
