// What every service request passes before its handler: it is counted, the fault plan may delay, drop or fail
// it, and, for API endpoints, it must carry a live bearer token; after its handler, the fault plan may lose the
// answer. The control interface bypasses all of this.
#pragma once

#include <string_view>

#include <httplib.h>

#include "sim_services.h"

namespace nolvo::cloudsim {

// What the gate holds for a request it let in.
struct Admission {
  FaultDecision fault;
  bool abandoned = false;  // the server stopped during the delay: the connection was closed without an answer
};

class RequestGate {
 public:
  explicit RequestGate(SimServices& services) : services_(services) {}

  // Counts the request and waits out any injected delay; returns what else the fault plan holds for it. The delay
  // ends early when the client hangs up, and the request is then handled all the same, as by a service that had
  // it already (its answer goes nowhere); when the server stops, the request is given up unhandled.
  Admission Enter(std::string_view endpoint, const httplib::Request& req);
  // Carries out an abandonment, an injected drop or an error answer; true when that settles the request.
  bool ApplyFault(std::string_view endpoint, const Admission& admission, const httplib::Request& req,
                  httplib::Response& res);
  // True when the request carries a live bearer token; otherwise answers 401.
  bool Authorised(const httplib::Request& req, httplib::Response& res);
  // Once the request was handled: an injected lost answer closes the connection instead of sending `res`.
  void Conclude(std::string_view endpoint, const Admission& admission, const httplib::Request& req,
                httplib::Response& res);

  // A handler that runs the steps above (the token check only when asked) around `handler`.
  httplib::Server::Handler Guard(std::string_view endpoint, bool needsToken, httplib::Server::Handler handler);

 private:
  SimServices& services_;
};

}  // namespace nolvo::cloudsim
