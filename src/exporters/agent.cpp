/*
 * Runs one exporter's export passes as a job on the shared scheduler and ties its status to
 * whether its folder is there. StartWaiting begins a run whose job sleeps until the export cycle
 * wakes it; each pass checks the folder, then hands the cycle's listing to the runner. Stop
 * cancels the run through the runner. The status, away_ and the record's StatusReason change under
 * the lifecycle's lock.
 */
#include "exporters/agent.h"

#include <fmt/format.h>

#include "fs/os_error.h"
#include "logging/guard.h"

namespace nolvo::exporters {

using domain::StatusType;
using logging::F;

// The initialisers rely on the members' declared order: folder_ reads exporter_, since the
// parameter is already moved from, and lifecycle_ needs cycle_.
Agent::Agent(SharedExporterPtr exporter, AgentDependencies deps, pool::Pool* parallelPool,
             const logging::Logger& appLogger, StatusCallback statusCallback)
    : exporter_(std::move(exporter)),
      folder_(exporter_->Folder()),
      identity_(folder_),
      cycle_(deps.cycle),
      lifecycle_(cycle_.Jobs(), std::move(statusCallback)) {
  const domain::ExporterId id = exporter_->Id();
  logger_ = appLogger.With({F("project", id.ProjectId), F("exporter", id.ExporterId)});
  runner_ = std::make_unique<AgentRunner>(exporter_, deps.calls, deps.records, parallelPool, logger_);
  // The runner asks again before writing each export's files, as the folder can vanish during a
  // pass; false leaves that export open for a later one.
  runner_->SetFolderHere([this] { return folderHere(); });
}

bool Agent::folderHere() {
  const Status here = identity_.Check();
  std::optional<std::string> reason;
  if (!here) {
    reason = fs::IsNotExist(here.error())
                 ? fmt::format("Exporter '{}' is configured for folder '{}' but that folder does not exist",
                               exporter_->Id().ExporterId.String(), folder_)
                 : here.error().Text();
  }
  auto locked = lifecycle_.Lock();
  const StatusType status = locked.Status();
  if (reason) {
    // An empty away_ makes the first absence a change; the same reason seen again is none, while a
    // different one is logged and shown anew.
    const bool changed = away_ != reason;
    if (changed) {
      logger_.Warn(fmt::format("Exporter folder '{}' is away ({}); nothing is exported there until it is back",
                               folder_, *reason));
    }
    away_ = reason;
    // An Idle agent is left alone, so a pass still finishing after Stop cannot turn the status
    // back to waiting. The reason is stored before the status is set, so a callback that reads the
    // record finds it.
    if (status == StatusType::Running || (status == StatusType::WaitingForFolder && changed)) {
      exporter_->Update([&](domain::Exporter& record) { record.StatusReason = *reason; });
      locked.SetStatus(StatusType::WaitingForFolder);
    }
    return false;
  }
  if (away_) {
    logger_.Info(fmt::format("Exporter folder '{}' is back", folder_));
    away_.reset();
    exporter_->Update([](domain::Exporter& record) { record.StatusReason.clear(); });
    if (status == StatusType::WaitingForFolder) locked.SetStatus(StatusType::Running);
  }
  return true;
}

Agent::~Agent() {
  // Each run waits for its job and reports its end (which takes the agent's lock) as it goes.
  lifecycle_.Close();
}

void Agent::Cancel() { lifecycle_.Cancel(); }

bool Agent::Ended() { return lifecycle_.Ended(); }

StatusType Agent::CurrentStatus() const { return lifecycle_.Status(); }

Status Agent::StartWaiting(const Context& ctx) {
  auto locked = lifecycle_.Lock();
  if (locked.Status() == StatusType::Running || locked.Status() == StatusType::WaitingForFolder) return Ok();
  const domain::Exporter record = exporter_->Get();
  if (record.Folder.empty()) return Fail("Exporter '{}' does not have a folder set", record.ID.String());
  // A folder that is away is waited for: each pass looks at it first.
  logger_.Info(fmt::format("Starting agent exporting to folder {}", record.Folder));

  // The run's job, known to its ending step, which takes it out of the cycle.
  auto job = std::make_shared<JobRef>();
  // The job's reference exists only once Paced has returned, so the ending step captures a shared
  // holder that is filled in below, before the lock is released.
  pool::AgentLifecycle::Run& run = locked.Begin(ctx, [this, job](std::uint64_t generation) {
    auto ended = lifecycle_.Lock();  // the job is set under this lock
    cycle_.Leave(*job);
    ended.IdleIfCurrent(generation);
  });
  // Setting the canceller also marks the runner fresh, so each run's first pass reads the journal
  // again.
  runner_->SetCanceller([agentCtx = run.jobs.Ctx()] { agentCtx.Cancel(); });
  locked.SetStatus(StatusType::Running);
  JobHandle handle = cycle_.Jobs().Paced(
      run.jobs.Ctx(),
      [this](const Context& runCtx) {
        if (!folderHere()) return Scheduler::kUntilWoken;  // the exports wait; the next listing looks again
        RunGuarded(logger_, [&] {
          IgnoreError(runner_->RunOnce(runCtx, cycle_.WaitingFor(exporter_->Id().ProjectId)),
                      "the pass has logged its failure");
        });
        return Scheduler::kUntilWoken;                                        // the cycle's next listing wakes it
      },
      {.lane = Scheduler::Lane::Network, .firstAfter = Scheduler::kUntilWoken});
  *job = handle.Ref();
  run.jobs.Add(std::move(handle));
  cycle_.Join(*job, exporter_->Id().ProjectId);
  return Ok();
}

void Agent::Stop() {
  auto locked = lifecycle_.Lock();
  if (locked.Status() != StatusType::Running && locked.Status() != StatusType::WaitingForFolder) return;
  // Forgotten here so that the next start warns again if the folder is still away.
  away_.reset();
  exporter_->Update([](domain::Exporter& record) { record.StatusReason.clear(); });
  const std::string folder = exporter_->Folder();
  logger_.Info(fmt::format("Stopping agent exporting to folder {}", folder));
  locked.SetStatus(StatusType::Stopping);
  // This only cancels the context: a pass under way may outlast Stop, and the runner's pass lock
  // makes a restarted run wait for it.
  runner_->Cancel();
  locked.SetStatus(StatusType::Idle);
  logger_.Info(fmt::format("Stopped agent exporting to folder {}", folder));
}

AgentPool::AgentPool(AgentDependencies deps, pool::Pool* parallelPool, logging::Logger appLogger)
    : pool::AgentPool<Agent>([deps, parallelPool, appLogger = std::move(appLogger)](SharedExporterPtr exporter,
                                                                                   StatusCallback statusCallback) {
        // The copied deps still hold references, so each agent shares the one cycle and journal.
        return std::make_shared<Agent>(std::move(exporter), deps, parallelPool, appLogger, std::move(statusCallback));
      }) {}

}  // namespace nolvo::exporters
