// The inspection and control interface for tests, under "/_sim". It needs no token, is never faulted and is not
// counted in the request statistics.
//   GET    /_sim/health                   {"status": "ok", "base_url"}
//   GET    /_sim/config                   the settings in force
//   GET    /_sim/tasks[?state&client_action&project_id]   {"tasks": [detail]}
//   GET    /_sim/tasks/ID                 detail: wire members plus upload (tags, size, sha256, ...) and export
//   GET    /_sim/tasks/ID/content         the kept upload bytes
//   PUT    /_sim/tasks/ID/state           {"state", "client_action"} pins the task's state
//   GET    /_sim/stats                    request counts, faults, distinct Authorization headers, tokens
//   POST   /_sim/reset                    tasks, tokens, stats, codes, faults, projects, timing back to start
//   GET|PUT|DELETE /_sim/faults           the fault plan (see FaultInjector for its JSON)
//   GET|POST /_sim/codes, DELETE /_sim/codes/CODE   key retrieval codes
//   POST   /_sim/tokens/expire            every issued token stops working
//   POST   /_sim/clock/advance            {"ms": N} moves simulated time on
//   GET|PUT /_sim/timing                  {"queued_ms", "running_ms"}
//   GET|PUT /_sim/projects                the project seed
//   GET|PUT /_sim/history                 {"finished": N, "project_id"}: N finished tasks of the account's past
#pragma once

#include <functional>
#include <string>

#include <httplib.h>

#include "sim_services.h"

namespace nolvo::cloudsim {

class ControlRoutes {
 public:
  ControlRoutes(SimServices& services, std::function<std::string()> baseUrl);

  void Register(httplib::Server& server);

 private:
  SimServices& services_;
  std::function<std::string()> baseUrl_;
};

// A task with everything the simulator knows about it.
nlohmann::json TaskDetailJson(const TaskSnapshot& task, IdForm form);

}  // namespace nolvo::cloudsim
