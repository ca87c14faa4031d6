#include "request_gate.h"

#include <fmt/format.h>

#include "http_util.h"
#include "sim_http_server.h"

namespace nolvo::cloudsim {
namespace {

// Ends the connection of the request being handled without an answer; false when it could not be found.
bool CloseUnanswered(httplib::Response& res) {
  if (!SimHttpServer::DropCurrentConnection()) return false;
  res.status = 500;
  res.set_header("Connection", "close");
  return true;
}

}  // namespace

Admission RequestGate::Enter(std::string_view endpoint, const httplib::Request& req) {
  services_.stats.CountRequest(endpoint, req.get_header_value("Authorization"), req.get_header_value("User-Agent"));
  Admission admission{services_.faults.Decide(endpoint)};
  if (admission.fault.delay.count() > 0) {
    services_.stats.CountFault(endpoint, "delay");
    if (SimHttpServer::PauseCurrentRequest(admission.fault.delay) == SimHttpServer::PauseEnd::Stopping) {
      admission.abandoned = true;
      SimHttpServer::DropCurrentConnection();
    }
  }
  return admission;
}

bool RequestGate::ApplyFault(std::string_view endpoint, const Admission& admission, const httplib::Request&,
                             httplib::Response& res) {
  if (admission.abandoned) {
    res.status = 500;
    res.set_header("Connection", "close");
    return true;
  }
  const FaultDecision& decision = admission.fault;
  if (decision.drop) {
    services_.stats.CountFault(endpoint, "drop");
    if (CloseUnanswered(res)) return true;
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

void RequestGate::Conclude(std::string_view endpoint, const Admission& admission, const httplib::Request& req,
                           httplib::Response& res) {
  if (!admission.fault.lose) return;
  services_.stats.CountFault(endpoint, "lose");
  services_.stats.RecordLostAnswer(endpoint, req.method, req.target);
  // The connection could not be found; the handler's work stands, and a server error tells the client nothing
  // of it, which is the nearest thing to a lost answer it can still observe.
  if (!CloseUnanswered(res)) SendMessage(res, 503, "Injected fault: lost answer");
}

httplib::Server::Handler RequestGate::Guard(std::string_view endpoint, bool needsToken,
                                            httplib::Server::Handler handler) {
  return [this, endpoint, needsToken, handler = std::move(handler)](const httplib::Request& req,
                                                                    httplib::Response& res) {
    const Admission admission = Enter(endpoint, req);
    if (ApplyFault(endpoint, admission, req, res)) return;
    if (!needsToken || Authorised(req, res)) handler(req, res);
    Conclude(endpoint, admission, req, res);
  };
}

}  // namespace nolvo::cloudsim
