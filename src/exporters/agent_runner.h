// The export pass of one exporter agent. Every export it starts is recorded in the export journal before the
// start goes to the service, and each step it takes after that (the start's answer, the files written, the
// report sent and taken) is written there before the next one begins, so that a stop, a switch-off or a kill at
// any instant leaves the next start of the exporter knowing what is due. Each pass first drives on the exports
// the journal holds for its exporter, then begins those of the tasks waiting for export (the export cycle's
// listing of its project) that it should export: tasks created from this installation's trigger files, or every
// task when the exporter exports all. An export ends once the service has taken its report (completed or
// failed), and adds one "exporter-success" or "exporter-error" event, in the same write as its record's step.
//
// Threading: a pass runs on the agent's scheduler job, and passes of one runner never overlap (a stopped run's
// pass that is still ending holds up the next run's first pass); the exports of one pass may run side by side
// on the shared worker pool. SetCanceller and Cancel come from the agent under its lock. The exporter record is
// shared with the exporter service and read afresh in every pass.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/export_record.h"
#include "domain/records.h"
#include "exporters/export_mediators.h"
#include "logging/logger.h"
#include "pool/pool.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::exporters {

class AgentRunner {
 public:
  // How often the files of one export are tried when their download fails for a passing reason.
  static constexpr int kMaxWriteAttempts = 5;
  // The failure reported for an export whose start the service may have taken while its answer was lost (the
  // agent was killed or the answer never came), and that the service will not start again.
  static constexpr std::string_view kInterruptedStart =
      "the export was interrupted before the service's answer to its start was received, so its files could not "
      "be written";

  // `logger` already carries the agent's "project" and "exporter" fields. The exports of one pass run side by side
  // on `parallelPool`; without one (null) they run one after another. The mediators and the pool outlive the
  // runner.
  AgentRunner(SharedExporterPtr exporter, ExportCalls& calls, ExportRecords& records, pool::Pool* parallelPool,
              logging::Logger logger);

  // One pass over `waiting`, the tasks of the exporter's project that wait for export in the service's order (or
  // the listing's error), under its own guard.
  Status RunOnce(const Context& ctx, const Result<std::vector<domain::EntityId>>& waiting);

  // Called at every start of the agent, before its first pass: that pass reads the journal afresh and clears the
  // exporter folder of temporary files that a kill left behind.
  void SetCanceller(std::function<void()> canceller);
  // Calls the canceller, if set.
  void Cancel();
  // Set once, before the first pass: whether the exporter folder is there as the bound folder. An export whose
  // files are due waits while it is not, so that nothing is written into a bare mount point.
  void SetFolderHere(std::function<bool()> folderHere) { folderHere_ = std::move(folderHere); }

  // Ends the exporter's unfinished exports for good, for an exporter that is gone (removed at the service, or no
  // folder bound to it any more): an export whose files are written is reported completed, every other one failed
  // with `reason`, under its own guard. Ok once nothing is left to report; otherwise the error says how many
  // reports wait for the service, and a later call sends them.
  Status Abandon(const Context& ctx, const std::string& reason);

 private:
  // A record as the runner drives it, with the state the journal holds for it (the last step written).
  struct Open {
    domain::ExportRecord record;
    std::string stored;
    // The request the step is about to send is counted in the journal already (else it is counted first).
    bool counted = false;
  };
  // What became of a record after a step.
  enum class Next { Again, Wait, Done };
  struct Written {
    std::vector<std::string> paths;
    std::optional<Error> err;
    bool retryable = false;  // the error is a download that may succeed later
    bool local = false;      // the error is a passing fault of the local file system (full, read-only, ...)
  };

  // Runs `pass` alone (passes never overlap), under the runner's guard; a pass that throws makes the next one read
  // the journal again.
  Status guardedPass(const std::function<Status()>& pass);
  Status runOnce(const Context& ctx, const Result<std::vector<domain::EntityId>>& waiting);
  // Drives the held exports, then `fresh`, each through `one` (side by side on the worker pool when there is one),
  // and holds again those that wait for a later pass; returns how many do.
  std::size_t driveOpen(const Context& ctx, std::vector<Open> fresh, const std::function<Next(Open&)>& one);
  // Reads the exporter's records from the journal and clears the folder's temporary files, once per start.
  Status load(bool clearFolder = true);
  // The waiting tasks this runner should export and has no record of, each begun in the journal.
  std::vector<Open> begin(const std::vector<domain::EntityId>& waiting);
  // Drives one export through its steps until it ends or has to wait for a later pass.
  Next advance(const Context& ctx, Open& open);
  Next start(const Context& ctx, Open& open, const logging::Logger& log);
  Next write(const Context& ctx, Open& open, const logging::Logger& log);
  Next complete(const Context& ctx, Open& open, const logging::Logger& log);
  Next fail(const Context& ctx, Open& open, const logging::Logger& log);
  // Says why a report did not reach the service: `firstMessage` for the first one, else that its repetition failed.
  static void sayReportFailed(const logging::Logger& log, const domain::ExportRecord& record, const Error& err,
                              std::string_view firstMessage);
  // Moves the export to "failing" with `failure`, adding its "exporter-error" event.
  Next failing(Open& open, const logging::Logger& log, const std::string& failure);
  // Writes the record's step (and event); false when the step is someone else's. A write that fails is logged
  // and the export goes on from memory: a later step, or the next start, writes over the older state.
  bool step(Open& open, const logging::Logger& log, const std::optional<domain::Event>& event = std::nullopt,
            std::string_view eventFailureMessage = {});
  Written writeFiles(const Context& ctx, const logging::Logger& log,
                     const std::vector<domain::DocumentExportSpec>& documents);
  void removeLeftTemporaryFiles();
  // Drops what the runner holds in memory, so that the next pass reads the journal again.
  void forget();

  SharedExporterPtr exporter_;
  ExportCalls& calls_;
  ExportRecords& records_;
  pool::Pool* parallelPool_;
  logging::Logger logger_;
  int maxWriteAttempts_ = kMaxWriteAttempts;
  std::function<bool()> folderHere_;

  mutable std::mutex cancellerMu_;
  std::function<void()> canceller_;
  bool fresh_ = true;  // no pass since the last start (under cancellerMu_)

  std::mutex passMu_;  // held for a whole pass
  mutable std::mutex mu_;
  bool loaded_ = false;
  // Tasks known to have a record: the unfinished ones read at the start and those met since, so that each listed
  // task costs the journal one look per start of the agent, and its history is never read whole.
  std::unordered_set<domain::EntityId> known_;
  std::vector<Open> open_;                      // exports that wait for a later pass
};

}  // namespace nolvo::exporters
