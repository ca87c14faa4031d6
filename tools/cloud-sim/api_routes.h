// The service's HTTP API as the agent calls it:
//   POST /oauth/token                               client-credentials tokens (form body or HTTP Basic)
//   POST /clients/security_codes/redeem             {"code"} -> {"client_id", "client_secret", "url"}
//   GET  /projects                                  {"projects": [...]}
//   POST /tasks?project_id=ID[&workflow_version=N]  raw upload body, "X-Nolvo-Tags" header -> 201 task
//   GET  /tasks[?state=S][&client_action=A][&project_id=ID]  {"tasks": [...]}
//   PUT  /tasks/ID/start_client_action?action=export     -> {"documents": [...]}
//   PUT  /tasks/ID/complete_client_action?action=export  -> task
//   PUT  /tasks/ID/fail_client_action?action=export      {"message"} -> task
//   GET  /exports/ID/N                              bytes of an exported file
// Everything but the first two needs a bearer token. Errors answer {"message": ...} with a 4xx status.
#pragma once

#include <functional>
#include <string>

#include <httplib.h>

#include "request_gate.h"
#include "sim_services.h"

namespace nolvo::cloudsim {

class ApiRoutes {
 public:
  // `baseUrl` gives the address the server listens on, once it is bound.
  ApiRoutes(SimServices& services, std::function<std::string()> baseUrl);

  void Register(httplib::Server& server);

 private:
  void IssueToken(const httplib::Request& req, httplib::Response& res);
  void RedeemCode(const httplib::Request& req, httplib::Response& res);
  void ListProjects(const httplib::Request& req, httplib::Response& res);
  void CreateTask(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  // The task for an upload read in full, its size, digest and kept bytes filled in.
  void createTaskFrom(const httplib::Request& req, httplib::Response& res, UploadInfo upload);
  void ListTasks(const httplib::Request& req, httplib::Response& res);
  void StartExport(const httplib::Request& req, httplib::Response& res);
  void CompleteExport(const httplib::Request& req, httplib::Response& res);
  void FailExport(const httplib::Request& req, httplib::Response& res);
  void DownloadFile(const httplib::Request& req, httplib::Response& res);

  std::string ApiUrlFor(const httplib::Request& req) const;

  SimServices& services_;
  RequestGate gate_;
  std::function<std::string()> baseUrl_;
};

// A task as the API lists it.
nlohmann::json TaskWireJson(const TaskSnapshot& task, IdForm form);

}  // namespace nolvo::cloudsim
