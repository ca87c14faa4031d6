#include "exporters/agent.h"

#include <algorithm>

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
      statusCallback_(std::move(statusCallback)) {
  const domain::ExporterId id = exporter_->Id();
  logger_ = appLogger.With({F("project", id.ProjectId), F("exporter", id.ExporterId)});
  runner_ = std::make_unique<AgentRunner>(exporter_, deps.calls, deps.records, parallelPool, logger_);
}

Agent::~Agent() {
  runner_->Cancel();
  std::vector<std::unique_ptr<pool::AgentRun>> runs;
  {
    std::lock_guard lock(runsMu_);
    runs.swap(runs_);
  }
  runs.clear();  // each waits for its job and reports its end (which takes the agent's mutex)
}

void Agent::Cancel() {
  {
    std::lock_guard lock(mu_);
    statusCallback_ = nullptr;
  }
  runner_->Cancel();
}

bool Agent::Ended() {
  std::lock_guard lock(runsMu_);
  return std::ranges::all_of(runs_, [](const auto& run) { return run->Ended(); });
}

StatusType Agent::CurrentStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Agent::setStatus(StatusType status) {
  status_ = status;
  if (statusCallback_) statusCallback_(status);
}

Status Agent::StartWaiting(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (status_ == StatusType::Running) return Ok();
  const domain::Exporter record = exporter_->Get();
  if (record.Folder.empty()) return Fail("Exporter '{}' does not have a folder set", record.ID.String());
  auto exists = fs::DirectoryOrFileExists(record.Folder);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    return Fail("Exporter '{}' is configured for folder '{}' but that folder does not exist",
                record.ID.ExporterId.String(), record.Folder);
  }
  logger_.Info(fmt::format("Starting agent exporting to folder {}", record.Folder));

  const std::uint64_t generation = ++generation_;
  // The run's job, known to its ending step, which takes it out of the cycle.
  auto job = std::make_shared<Scheduler::JobHandle>();
  auto run = std::make_unique<pool::AgentRun>(cycle_.Jobs(), ctx, [this, job, generation] {
    std::lock_guard ended(mu_);  // the job is set under this lock
    cycle_.Leave(*job);
    if (generation == generation_) setStatus(StatusType::Idle);
  });
  runner_->SetCanceller([agentCtx = run->Ctx()] { agentCtx.Cancel(); });
  setStatus(StatusType::Running);
  *job = cycle_.Jobs().Paced(
      run->Ctx(),
      [this](const Context& runCtx) {
        RunGuarded(logger_, [&] {
          IgnoreError(runner_->RunOnce(runCtx, cycle_.WaitingFor(exporter_->Id().ProjectId)),
                      "the pass has logged its failure");
        });
        return Scheduler::kUntilWoken;                                        // the cycle's next listing wakes it
      },
      {.lane = Scheduler::Lane::Network, .firstAfter = Scheduler::kUntilWoken});
  run->Add(*job);
  cycle_.Join(*job);

  std::vector<std::unique_ptr<pool::AgentRun>> ended;  // let go outside the lock
  std::lock_guard runsLock(runsMu_);
  for (auto& earlier : runs_) {
    if (earlier->Ended()) ended.push_back(std::move(earlier));
  }
  std::erase(runs_, nullptr);
  runs_.push_back(std::move(run));
  return Ok();
}

void Agent::Stop() {
  std::lock_guard lock(mu_);
  if (status_ != StatusType::Running) return;
  const std::string folder = exporter_->Folder();
  logger_.Info(fmt::format("Stopping agent exporting to folder {}", folder));
  setStatus(StatusType::Stopping);
  runner_->Cancel();
  setStatus(StatusType::Idle);
  logger_.Info(fmt::format("Stopped agent exporting to folder {}", folder));
}

AgentPool::AgentPool(AgentDependencies deps, pool::Pool* parallelPool, logging::Logger appLogger)
    : pool::AgentPool<Agent>([deps, parallelPool, appLogger = std::move(appLogger)](SharedExporterPtr exporter,
                                                                                   StatusCallback statusCallback) {
        return std::make_shared<Agent>(std::move(exporter), deps, parallelPool, appLogger, std::move(statusCallback));
      }) {}

}  // namespace nolvo::exporters
