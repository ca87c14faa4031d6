// The export cycle shared by every exporter agent: every interval one listing of the tasks waiting for export
// (the service answers it for the whole account; only the tasks of the running exporters' projects are kept),
// sorted by project, which then wakes each exporter agent's job to take its own project's tasks. So the requests while idle do not grow with the number of exporters, and none
// is sent while no exporter runs. An exporter that joins wakes the cycle, so its first export pass comes at once.
//
// Threads: the listing is a job on the scheduler's network lane; Join, Leave and WaitingFor may come from any
// thread. The mutex covers the members and the last listing, never a request.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exporters/export_mediators.h"
#include "jobs/scheduler.h"
#include "util/context.h"

namespace nolvo::exporters {

class ExportCycle final {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::seconds(10);

  // `calls` and `scheduler` outlive the cycle; `ctx` ends the listing under way.
  ExportCycle(Scheduler& scheduler, ExportCalls& calls, const Context& ctx,
              std::chrono::milliseconds interval = kDefaultInterval);
  ~ExportCycle();
  ExportCycle(const ExportCycle&) = delete;
  ExportCycle& operator=(const ExportCycle&) = delete;

  Scheduler& Jobs() const { return scheduler_; }
  // Makes an exporter's job one that each listing wakes, and lists soon; the listings keep the tasks of
  // `projectId` from then on.
  void Join(const JobRef& job, const domain::EntityId& projectId);
  void Leave(const JobRef& job);

  // The tasks of the project (by its id) in the last listing, in the service's order, or the listing's error.
  Result<std::vector<domain::EntityId>> WaitingFor(const domain::EntityId& projectId) const;

 private:
  using ByProject = std::map<std::string, std::vector<domain::EntityId>, std::less<>>;
  using Listing = Result<ByProject>;
  void list(const Context& ctx);

  Scheduler& scheduler_;
  ExportCalls& calls_;
  JobHandle job_;

  mutable std::mutex mu_;
  struct Member {
    JobRef job;
    std::string project;  // the short id, as the service names projects
  };
  std::vector<Member> members_;
  std::shared_ptr<const Listing> last_;
};

}  // namespace nolvo::exporters
