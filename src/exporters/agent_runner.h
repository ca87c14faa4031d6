// The export pass of one exporter agent. Each pass takes the tasks waiting for export (the shared export cycle's
// answer), keeps those of its exporter's project that it should export (tasks created from this installation's trigger
// files, or every task when the exporter exports all), and for each one starts the export, writes the exported
// files below the exporter's folder and reports completion or failure back; every finished attempt adds an
// "exporter-success" or "exporter-error" event.
//
// Threading: a pass runs on the agent's scheduler job; SetCanceller and Cancel come from the agent under its
// lock. The exporter record is shared with the exporter service and read afresh in every cycle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/records.h"
#include "exporters/exporter_dependencies.h"
#include "logging/logger.h"
#include "pool/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::exporters {

class AgentRunner {
 public:
  // How often the files of one export are tried when their download fails for a passing reason.
  static constexpr int kMaxWriteAttempts = 5;

  // `logger` already carries the agent's "project" and "exporter" fields. The exports found in one cycle run side
  // by side on `parallelPool`; without one (null) they run one after another. `deps` and the pool outlive the
  // runner.
  AgentRunner(SharedExporterPtr exporter, ExporterDependencies& deps, pool::Pool* parallelPool, logging::Logger logger);

  // One cycle, under its own guard.
  Status RunOnce(const Context& ctx);

  void SetCanceller(std::function<void()> canceller);
  // Calls the canceller, if set.
  void Cancel();

  bool AlreadyExported(const domain::EntityId& taskId) const;

 private:
  // The tests' view of what a runner keeps between cycles, which none of its calls shows.
  friend struct AgentRunnerInspector;

  struct Written {
    std::vector<std::string> paths;
    std::optional<Error> err;
    bool retryable = false;  // the error is a download that may succeed later
    bool local = false;      // the error is a passing fault of the local file system (full, read-only, ...)
  };
  // An export whose files could not be fetched for a passing reason; written again in a later cycle.
  struct PendingWrite {
    domain::EntityId taskId;
    domain::TaskExportSpec spec;
    int attempt;
  };
  // An export whose outcome the service has not yet heard because the report failed on the way. The service
  // keeps such a task in "pending:complete_client_action" and never offers it again, so the report is repeated
  // in later cycles until the service takes it or refuses it for good.
  struct UndeliveredOutcome {
    domain::EntityId taskId;
    std::optional<Error> failure;  // absent: the export completed
    std::vector<std::string> paths;
  };

  Status runOnce(const Context& ctx);
  // The waiting tasks of `projectId`, in listing order, that this runner has not exported yet.
  Result<std::vector<domain::EntityId>> tasksWaitingForExport(const Context& ctx, const domain::EntityId& projectId);
  void exportAll(const Context& ctx, const std::vector<domain::EntityId>& tasks);
  Status exportTask(const Context& ctx, const domain::EntityId& taskId);
  Status writeAndReport(const Context& ctx, const domain::EntityId& taskId, const domain::TaskExportSpec& spec,
                        int attempt);
  Status finishExport(const Context& ctx, const domain::EntityId& taskId, const domain::TaskExportSpec& spec,
                      const logging::Logger& log, bool& reported, int attempt);
  void retryWrites(const Context& ctx);
  Status waitForLocalFileSystem(const domain::EntityId& taskId, const domain::TaskExportSpec& spec,
                                const logging::Logger& log, Written& written, int attempt);
  Written writeFiles(const Context& ctx, const logging::Logger& log,
                     const std::vector<domain::DocumentExportSpec>& documents);
  void addEvent(const logging::Logger& log, const domain::Event& event, std::string_view failureMessage);
  void deliverOutcomes(const Context& ctx);
  void completed(const logging::Logger& log, const domain::EntityId& taskId, std::vector<std::string> paths);

  SharedExporterPtr exporter_;
  ExporterDependencies& deps_;
  pool::Pool* parallelPool_;
  logging::Logger logger_;
  int maxWriteAttempts_ = kMaxWriteAttempts;

  mutable std::mutex cancellerMu_;
  std::function<void()> canceller_;

  mutable std::mutex mu_;
  std::unordered_set<domain::EntityId> tasksAlreadyExported_;
  std::vector<UndeliveredOutcome> undelivered_;
  std::vector<PendingWrite> pendingWrites_;
  // The local write fault last said (logged, and recorded as an event) for each export that waits for the file
  // system to take its files; the same fault again is not said again.
  std::unordered_map<domain::EntityId, std::string> localFaults_;
};

// Replaces the file at `path` with `bytes` (mode 0666 before the umask) so that no reader ever sees it half
// written: the bytes go to a temporary file in the same folder, which is flushed and renamed over the target.
Status createOrOverwriteFile(const std::string& path, std::string_view bytes);

}  // namespace nolvo::exporters
