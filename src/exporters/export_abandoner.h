// Ends the exports of exporters that are gone. The service holds a task whose export the agent started until it
// hears the export's outcome, so the exports of an exporter that the service no longer lists, or that no folder
// is bound to any more, are not left in the journal for a start that will never come: each is reported, as
// failed with the reason, or as completed when its files are written. Each gone exporter's reports are a job on
// the scheduler's network lane, repeated every interval while the service cannot take them, until the program
// ends (and after the next start, from the journal).
//
// Threads: any thread may call Abandon and AbandonAllBut; the jobs run on the scheduler. Destroying the abandoner
// cancels its jobs and waits for the one under way.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "domain/records.h"
#include "exporters/agent_runner.h"
#include "exporters/export_mediators.h"
#include "logging/logger.h"
#include "jobs/scheduler.h"
#include "util/context.h"

namespace nolvo::exporters {

class ExportAbandoner {
 public:
  // The parts outlive the abandoner; `ctx` ends its jobs.
  ExportAbandoner(Scheduler& scheduler, ExportCalls& calls, ExportRecords& records, const Context& ctx,
                  logging::Logger appLogger, std::chrono::milliseconds interval);
  ~ExportAbandoner();
  ExportAbandoner(const ExportAbandoner&) = delete;
  ExportAbandoner& operator=(const ExportAbandoner&) = delete;

  // Ends the unfinished exports of `exporter` (the record as last known: its names go into the events).
  void Abandon(const domain::Exporter& exporter, const std::string& reason);
  // Ends the unfinished exports of every exporter for which `keep` says no, each with the reason `why` gives.
  void AbandonAllBut(const std::function<bool(const domain::ExporterId&)>& keep,
                     const std::function<std::string(const domain::ExporterId&)>& why);

 private:
  struct Gone {
    std::unique_ptr<AgentRunner> runner;
    std::string reason;
    JobHandle job;  // last: ends before the runner goes
  };

  Scheduler& scheduler_;
  ExportCalls& calls_;
  ExportRecords& records_;
  const Context ctx_;
  logging::Logger logger_;
  std::chrono::milliseconds interval_;

  mutable std::mutex mu_;
  std::map<domain::ExporterId, std::shared_ptr<Gone>> gone_;
};

}  // namespace nolvo::exporters
