#include "exporters/agent.h"

#include <fmt/format.h>

#include "fs/directory.h"
#include "logging/guard.h"

namespace nolvo::exporters {

using domain::StatusType;
using logging::F;

Agent::Agent(SharedExporterPtr exporter, AgentDependencies deps, pool::Pool* parallelPool,
             const logging::Logger& appLogger, StatusCallback statusCallback)
    : exporter_(std::move(exporter)),
      folder_(exporter_->Folder()),
      cycle_(deps.cycle),
      lifecycle_(cycle_.Jobs(), std::move(statusCallback)) {
  const domain::ExporterId id = exporter_->Id();
  logger_ = appLogger.With({F("project", id.ProjectId), F("exporter", id.ExporterId)});
  runner_ = std::make_unique<AgentRunner>(exporter_, deps.calls, deps.records, parallelPool, logger_);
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
  if (locked.Status() == StatusType::Running) return Ok();
  const domain::Exporter record = exporter_->Get();
  if (record.Folder.empty()) return Fail("Exporter '{}' does not have a folder set", record.ID.String());
  auto exists = fs::DirectoryOrFileExists(record.Folder);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    return Fail("Exporter '{}' is configured for folder '{}' but that folder does not exist",
                record.ID.ExporterId.String(), record.Folder);
  }
  logger_.Info(fmt::format("Starting agent exporting to folder {}", record.Folder));

  // The run's job, known to its ending step, which takes it out of the cycle.
  auto job = std::make_shared<JobRef>();
  pool::AgentLifecycle::Run& run = locked.Begin(ctx, [this, job](std::uint64_t generation) {
    auto ended = lifecycle_.Lock();  // the job is set under this lock
    cycle_.Leave(*job);
    ended.IdleIfCurrent(generation);
  });
  runner_->SetCanceller([agentCtx = run.jobs.Ctx()] { agentCtx.Cancel(); });
  locked.SetStatus(StatusType::Running);
  JobHandle handle = cycle_.Jobs().Paced(
      run.jobs.Ctx(),
      [this](const Context& runCtx) {
        RunGuarded(logger_, [&] {
          IgnoreError(runner_->RunOnce(runCtx, cycle_.WaitingFor(exporter_->Id().ProjectId)),
                      "the pass has logged its failure");
        });
        return Scheduler::kUntilWoken;                                        // the cycle's next listing wakes it
      },
      {.lane = Scheduler::Lane::Network, .firstAfter = Scheduler::kUntilWoken});
  *job = handle.Ref();
  run.jobs.Add(std::move(handle));
  cycle_.Join(*job);
  return Ok();
}

void Agent::Stop() {
  auto locked = lifecycle_.Lock();
  if (locked.Status() != StatusType::Running) return;
  const std::string folder = exporter_->Folder();
  logger_.Info(fmt::format("Stopping agent exporting to folder {}", folder));
  locked.SetStatus(StatusType::Stopping);
  runner_->Cancel();
  locked.SetStatus(StatusType::Idle);
  logger_.Info(fmt::format("Stopped agent exporting to folder {}", folder));
}

AgentPool::AgentPool(AgentDependencies deps, pool::Pool* parallelPool, logging::Logger appLogger)
    : pool::AgentPool<Agent>([deps, parallelPool, appLogger = std::move(appLogger)](SharedExporterPtr exporter,
                                                                                   StatusCallback statusCallback) {
        return std::make_shared<Agent>(std::move(exporter), deps, parallelPool, appLogger, std::move(statusCallback));
      }) {}

}  // namespace nolvo::exporters
