#include "exporters/agent.h"

#include <algorithm>

#include <fmt/format.h>

#include "fs/directory.h"

namespace nolvo::exporters {

using domain::StatusType;
using logging::F;

Agent::Agent(SharedExporterPtr exporter, ExporterDependencies& deps, pool::Pool* parallelPool,
             const logging::Logger& appLogger, StatusCallback statusCallback, std::chrono::milliseconds interval)
    : exporter_(std::move(exporter)), folder_(exporter_->Folder()), statusCallback_(std::move(statusCallback)) {
  const domain::ExporterId id = exporter_->Id();
  logger_ = appLogger.With({F("project", id.ProjectId), F("exporter", id.ExporterId)});
  runner_ = std::make_unique<AgentRunner>(exporter_, deps, parallelPool, logger_, interval);
}

Agent::~Agent() {
  runner_->Cancel();
  std::vector<Loop> loops;
  {
    std::lock_guard lock(loopsMu_);
    loops.swap(loops_);
  }
  for (auto& loop : loops) {
    if (loop.thread.joinable()) loop.thread.join();
  }
}

void Agent::Cancel() {
  {
    std::lock_guard lock(mu_);
    statusCallback_ = nullptr;
  }
  runner_->Cancel();
}

bool Agent::Ended() {
  std::lock_guard lock(loopsMu_);
  return std::ranges::all_of(loops_, [](const Loop& loop) { return loop.done->load(); });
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

  const Context agentCtx = Context::WithCancel(ctx);
  runner_->SetCanceller([agentCtx] { agentCtx.Cancel(); });
  const std::uint64_t generation = ++generation_;
  setStatus(StatusType::Running);

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard loopsLock(loopsMu_);
  std::erase_if(loops_, [](Loop& loop) {
    if (!loop.done->load()) return false;
    loop.thread.join();
    return true;
  });
  loops_.push_back(Loop{done, std::jthread([this, agentCtx, done, generation] {
                          Status watched = runner_->Watch(agentCtx);
                          if (!watched) {
                            if (agentCtx.Cancelled()) {
                              logger_.Info("Agent stopped");
                            } else {
                              logger_.Error("Agent returned error and stopped", {F("error", watched.error())});
                            }
                          }
                          {
                            std::lock_guard lock(mu_);
                            if (generation == generation_) setStatus(StatusType::Idle);
                          }
                          done->store(true);
                        })});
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

AgentPool::AgentPool(ExporterDependencies& deps, pool::Pool* parallelPool, logging::Logger appLogger,
                     std::chrono::milliseconds interval)
    : pool::AgentPool<Agent>([&deps, parallelPool, appLogger = std::move(appLogger), interval](
                                 SharedExporterPtr exporter, StatusCallback statusCallback) {
        return std::make_shared<Agent>(std::move(exporter), deps, parallelPool, appLogger, std::move(statusCallback),
                                       interval);
      }) {}

}  // namespace nolvo::exporters
