// An exporter agent: from StartWaiting until Stop (or until the context it was started under is cancelled) its
// export pass runs each time the shared export cycle has listed the tasks waiting for export, and it reports
// every status change through its callback. Exporter agents take no folder lock, so they go straight from Idle
// to Running. The folder is checked to be the bound folder (fs/folder_identity.h) before each pass and before each
// export's files are written: while it is away (missing, not mounted, dead, replaced) nothing is written there and
// the exports wait, the status is WaitingForFolder with the reason in the record, the log says so once, and the
// passes go on by themselves when it is back.
//
// Threading: the agent owns a job on the scheduler, not a thread. StartWaiting and Stop may come from any thread
// and are serialised by the agent's lock (its lifecycle's, pool::AgentLifecycle), which is also held while the
// callback runs; the callback must therefore not call back into the agent or its pool. Destroying the agent ends
// its run and waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "domain/records.h"
#include "exporters/agent_runner.h"
#include "exporters/export_cycle.h"
#include "fs/folder_identity.h"
#include "logging/logger.h"
#include "pool/agent_lifecycle.h"
#include "pool/agent_pool.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::exporters {

// What an exporter agent works with; the parts outlive every agent.
struct AgentDependencies {
  ExportCycle& cycle;      // lists the tasks waiting for export and wakes the agent's pass
  ExportCalls& calls;      // the service's export endpoints
  ExportRecords& records;  // the export journal
};

class Agent {
 public:
  using Shared = SharedExporter;
  using StatusCallback = domain::StatusCallback;

  // `appLogger` is the application's logger; the agent adds "project" and "exporter" for itself and its runner.
  // `parallelPool` (which may be null) outlives the agent; see AgentRunner.
  Agent(SharedExporterPtr exporter, AgentDependencies deps, pool::Pool* parallelPool,
        const logging::Logger& appLogger, StatusCallback statusCallback);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the export loop and returns at once; no error and nothing started when already running. The one error
  // is "Exporter '{p e}' does not have a folder set": a folder that is away is waited for.
  Status StartWaiting(const Context& ctx);
  // Stops the agent without waiting for the loop's current cycle to end.
  void Stop();
  // Ends the loop without a log line, as destroying the agent does, but without waiting; the agent reports no
  // status from then on (its record may already serve a newer agent).
  void Cancel();
  // True when no loop of the agent is running any more.
  bool Ended();

  domain::StatusType CurrentStatus() const;
  const SharedExporterPtr& Exporter() const { return exporter_; }
  // The folder the exporter had when this agent was made. The service changes the shared record in place, so
  // the pool compares against this to notice a new folder.
  const std::string& Folder() const { return folder_; }

 private:
  // Whether the folder is there as the bound folder; says so once when it goes away or comes back, and shows it
  // in the status. Takes the agent's lock: not to be called with it held.
  bool folderHere();

  SharedExporterPtr exporter_;
  std::string folder_;
  fs::FolderIdentity identity_;
  // Why the folder is away, as last seen (under the lifecycle's lock).
  std::optional<std::string> away_;
  ExportCycle& cycle_;
  logging::Logger logger_;
  std::unique_ptr<AgentRunner> runner_;
  pool::AgentLifecycle lifecycle_;  // the status, the callback and the runs; the agent's lock
};

// The exporter agents, one per exporter; the exporter service asks it for them. Exporter agents are not stopped
// one by one when the application stops: they end with the application's cancellation context.
using AgentRegistry = pool::AgentRegistry<Agent>;

class AgentPool : public pool::AgentPool<Agent> {
 public:
  // The pool's agents export at each pass of the cycle with `deps` and `parallelPool` (which outlive the pool and
  // its agents) and log through `appLogger`.
  AgentPool(AgentDependencies deps, pool::Pool* parallelPool, logging::Logger appLogger);
};

}  // namespace nolvo::exporters
