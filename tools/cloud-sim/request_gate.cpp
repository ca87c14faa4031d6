/*
 * Wraps route handlers so that each request is counted, exposed to fault injection and, where
 * needed, checked for a token before the handler runs. Guard sets this order: Enter counts and
 * delays, ApplyFault may answer in the handler's place, and Authorised may refuse.
 */
#include "request_gate.h"

#include <thread>

#include <fmt/format.h>

#include "http_util.h"
#include "sim_http_server.h"

namespace nolvo::cloudsim {

FaultDecision RequestGate::Enter(std::string_view endpoint, const httplib::Request& req) {
  services_.stats.CountRequest(endpoint, req.get_header_value("Authorization"), req.get_header_value("User-Agent"));
  FaultDecision decision = services_.faults.Decide(endpoint);
  if (decision.delay.count() > 0) {
    services_.stats.CountFault(endpoint, "delay");
    // Sleeps in the thread serving this request. Decide has released its lock by now, so other
    // requests can go on.
    std::this_thread::sleep_for(decision.delay);
  }
  return decision;
}

// Returns true when the response is settled and the handler must not run.
bool RequestGate::ApplyFault(std::string_view endpoint, const FaultDecision& decision, const httplib::Request&,
                             httplib::Response& res) {
  if (decision.drop) {
    services_.stats.CountFault(endpoint, "drop");
    if (SimHttpServer::DropCurrentConnection()) {
      res.status = 500;
      res.set_header("Connection", "close");
      return true;
    }
    // The connection could not be found; a server error is the nearest thing the client can still observe.
    SendMessage(res, 503, "Injected fault: connection drop");
    return true;
  }
  if (decision.status != 0) {
    services_.stats.CountFault(endpoint, std::to_string(decision.status));
    SendMessage(res, decision.status, fmt::format("Injected fault: HTTP {}", decision.status));
    return true;
  }
  return false;
}

bool RequestGate::Authorised(const httplib::Request& req, httplib::Response& res) {
  const auto checked = services_.tokens.CheckAuthorization(req.get_header_value("Authorization"));
  if (checked) return true;
  res.set_header("WWW-Authenticate", "Bearer");
  SendMessage(res, 401, checked.error());
  return false;
}

// The returned handler keeps a pointer to this gate and a view of the endpoint name, so both must
// outlive it. Faults come before the token check and thus also hit requests without a valid token.
httplib::Server::Handler RequestGate::Guard(std::string_view endpoint, bool needsToken,
                                            httplib::Server::Handler handler) {
  return [this, endpoint, needsToken, handler = std::move(handler)](const httplib::Request& req,
                                                                    httplib::Response& res) {
    const FaultDecision decision = Enter(endpoint, req);
    if (ApplyFault(endpoint, decision, req, res)) return;
    if (needsToken && !Authorised(req, res)) return;
    handler(req, res);
  };
}

}  // namespace nolvo::cloudsim
