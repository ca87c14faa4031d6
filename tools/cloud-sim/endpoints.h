// Names of the service endpoints, as used for request counts and fault rules.
#pragma once

#include <array>
#include <string_view>

namespace nolvo::cloudsim::endpoint {

inline constexpr std::string_view kToken = "token";                  // POST /oauth/token
inline constexpr std::string_view kRedeem = "redeem";                // POST /clients/security_codes/redeem
inline constexpr std::string_view kProjects = "projects";            // GET /projects
inline constexpr std::string_view kCreateTask = "tasks.create";      // POST /tasks
inline constexpr std::string_view kListTasks = "tasks.list";         // GET /tasks
inline constexpr std::string_view kStartExport = "tasks.start_export";        // PUT /tasks/<id>/start_client_action
inline constexpr std::string_view kCompleteExport = "tasks.complete_export";  // PUT /tasks/<id>/complete_client_action
inline constexpr std::string_view kFailExport = "tasks.fail_export";          // PUT /tasks/<id>/fail_client_action
inline constexpr std::string_view kFiles = "files";                  // GET /exports/<id>/<n>
inline constexpr std::string_view kAny = "*";                        // every endpoint, in fault rules

inline constexpr std::array<std::string_view, 9> kAll = {kToken,     kRedeem,      kProjects,
                                                         kCreateTask, kListTasks,  kStartExport,
                                                         kCompleteExport, kFailExport, kFiles};

inline bool IsKnown(std::string_view name) {
  if (name == kAny) return true;
  for (std::string_view known : kAll) {
    if (known == name) return true;
  }
  return false;
}

}  // namespace nolvo::cloudsim::endpoint
