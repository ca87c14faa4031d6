// The export cycle shared by every exporter agent: every interval one listing of the tasks waiting for export
// (the service answers it for the whole account), which then wakes each exporter agent's job to pick its own
// project's tasks from that answer. So the requests while idle do not grow with the number of exporters, and
// none is sent while no exporter runs. An exporter that joins wakes the cycle, so its first export pass comes at
// once, as a started loop's did.
//
// The cycle is also the exporters' dependencies object: every call goes to the application's one, except the
// listing, which is the cycle's last answer.
//
// Threads: the listing is a job on the scheduler's network lane; Join, Leave and every dependency call may come
// from any thread. The mutex covers the members and the last answer, never a request.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "exporters/exporter_dependencies.h"
#include "logging/logger.h"
#include "logging/scheduler.h"
#include "util/context.h"

namespace nolvo::exporters {

class ExportCycle final : public ExporterDependencies {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval = std::chrono::seconds(10);

  // `deps` and `scheduler` outlive the cycle; `ctx` ends the listing under way.
  ExportCycle(Scheduler& scheduler, ExporterDependencies& deps, const Context& ctx,
              std::chrono::milliseconds interval = kDefaultInterval);
  ~ExportCycle() override;
  ExportCycle(const ExportCycle&) = delete;
  ExportCycle& operator=(const ExportCycle&) = delete;

  Scheduler& Jobs() const { return scheduler_; }
  // Makes an exporter's job one that each listing wakes, and lists soon.
  void Join(const Scheduler::JobHandle& job);
  void Leave(const Scheduler::JobHandle& job);

  // The cycle's last answer.
  Result<std::vector<ExportableTask>> ListForExport(const Context& ctx) override;
  Result<domain::TaskExportSpec> StartExport(const Context& ctx, const domain::EntityId& taskId) override {
    return deps_.StartExport(ctx, taskId);
  }
  Status CompleteExport(const Context& ctx, const domain::EntityId& taskId) override {
    return deps_.CompleteExport(ctx, taskId);
  }
  Status FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) override {
    return deps_.FailExport(ctx, taskId, cause);
  }
  Status DownloadFileContent(const Context& ctx, const std::string& url,
                             const std::shared_ptr<ioutils::ByteSink>& sink) override {
    return deps_.DownloadFileContent(ctx, url, sink);
  }
  Result<domain::FileTaskState> GetFileTaskStateByTaskId(const domain::EntityId& taskId) override {
    return deps_.GetFileTaskStateByTaskId(taskId);
  }
  Status AddEvent(const domain::Event& event) override { return deps_.AddEvent(event); }

 private:
  using Answer = Result<std::vector<ExportableTask>>;
  void list(const Context& ctx);

  Scheduler& scheduler_;
  ExporterDependencies& deps_;
  Scheduler::JobHandle job_;

  std::mutex mu_;
  std::vector<Scheduler::JobHandle> members_;
  std::shared_ptr<const Answer> last_;
};

}  // namespace nolvo::exporters
