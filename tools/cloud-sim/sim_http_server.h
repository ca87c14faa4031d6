// cpp-httplib's server with the connection handling replaced by our own, for three things the library does not
// offer: the raw text of the "X-Nolvo-Tags" header (the library percent-decodes header values, which loses what
// the client actually escaped), dropping a connection without an answer from inside a handler, and a stop that
// does not wait for idle kept-alive connections to time out. It also reads a request that announces neither a
// length nor chunked coding as having no body, as HTTP says, where the library would wait for more.
#pragma once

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

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace nolvo::cloudsim
