#include "triggers/agent.h"

#include <fmt/format.h>

#include "fs/os_error.h"
#include "logging/guard.h"
#include "triggers/trigger_folder.h"

namespace nolvo::triggers {

using domain::StatusType;
using logging::F;

std::shared_ptr<Agent> NewAgent(std::shared_ptr<SharedTrigger> trigger, AgentDependencies deps, Scheduler& scheduler,
                                logging::Logger appLogger, domain::StatusCallback statusCallback,
                                AgentOptions options) {
  return std::make_shared<Agent>(std::move(trigger), deps, scheduler, std::move(appLogger), std::move(statusCallback),
                                 std::move(options));
}

AgentPool::AgentPool(AgentDependencies deps, Scheduler& scheduler, logging::Logger appLogger, AgentOptions options)
    : pool::AgentPool<Agent>([deps, &scheduler, appLogger = std::move(appLogger), options = std::move(options)](
                                 std::shared_ptr<SharedTrigger> trigger, domain::StatusCallback statusCallback) {
        return NewAgent(std::move(trigger), deps, scheduler, appLogger, std::move(statusCallback), options);
      }) {}

namespace {

logging::Logger AgentLogger(const logging::Logger& appLogger, const domain::TriggerId& id) {
  return appLogger.With({F("project", id.ProjectId.String()), F("trigger", id.TriggerId.String())});
}

// Discovery and the task creator both look at the folder before they work in it.
FileDiscoveryOptions LookingFirst(FileDiscoveryOptions options, std::function<bool()> folderHere) {
  options.folderHere = std::move(folderHere);
  return options;
}

TaskCreatorOptions LookingFirst(TaskCreatorOptions options, std::function<bool()> folderHere) {
  options.folderHere = std::move(folderHere);
  return options;
}

// The lock is refreshed only in the bound folder. The look is the identity's alone: the refresh holds the
// locker's mutex, which a stop takes under the agent's lock.
FolderLockerOptions RefreshingOnlyHere(FolderLockerOptions options, fs::FolderIdentity& identity) {
  options.folderHere = [&identity] { return identity.Check().has_value(); };
  return options;
}

// Discovery and the task creator of one agent judge its files by one readiness rule: the upload sends what
// discovery saw, and a file that changed under its upload settles again by the same looks.
AgentOptions SharingReadiness(AgentOptions options) {
  if (!options.discovery.readiness) {
    options.discovery.readiness = std::make_shared<FileReadiness>(options.discovery.settle, options.discovery.clock);
  }
  if (!options.creator.readiness) options.creator.readiness = options.discovery.readiness;
  return options;
}

}  // namespace

Agent::Agent(std::shared_ptr<SharedTrigger> trigger, AgentDependencies deps, Scheduler& scheduler,
             logging::Logger appLogger, StatusCallback statusCallback, AgentOptions options)
    : trigger_(std::move(trigger)),
      folder_(trigger_->Folder()),
      scheduler_(scheduler),
      logger_(AgentLogger(appLogger, trigger_->Id())),
      appLogger_(std::move(appLogger)),
      options_(SharingReadiness(std::move(options))),
      identity_(folder_),
      folderLocker_(folder_, scheduler_, RefreshingOnlyHere(options_.lock, identity_)),
      unmovable_(std::make_shared<UnmovableFiles>()),
      fileDiscovery_(appLogger_, trigger_, folder_, deps.discovery, unmovable_,
                     LookingFirst(options_.discovery, [this] { return folderHere(); })),
      taskCreator_(deps.creator, deps.uploader, logger_, trigger_, unmovable_,
                   LookingFirst(options_.creator, [this] { return folderHere(); })),
      lifecycle_(scheduler_, std::move(statusCallback)) {}

Agent::~Agent() {
  // Each run waits for its jobs and reports its end (which takes the agent's mutex) as it goes.
  lifecycle_.Close();
}

void Agent::Cancel() { lifecycle_.Cancel(); }

bool Agent::Ended() const { return lifecycle_.Ended(); }

StatusType Agent::CurrentStatus() const { return lifecycle_.Status(); }

Status Agent::StartWatching(const Context& ctx) {
  auto locked = lifecycle_.Lock();
  const domain::Trigger trigger = trigger_->Get();
  if (locked.Status() == StatusType::Running || locked.Status() == StatusType::WaitingForLock ||
      locked.Status() == StatusType::WaitingForFolder) {
    logger_.Info(
        fmt::format("Not re-starting agent for trigger {}, it's already running", trigger.ID.TriggerId.String()));
    return Ok();
  }
  if (!trigger.Enabled) return Fail("Trigger '{}' is not enabled", trigger.ID.String());
  if (folder_.empty()) return Fail("Trigger '{}' does not have a folder set", trigger.ID.String());
  // A folder that is away is waited for by the lock job, which looks at it before each try.

  pool::AgentLifecycle::Run& run = locked.Begin(ctx, [this](std::uint64_t generation) { runEnded(generation); });
  locked.SetStatus(StatusType::WaitingForLock);
  run.jobs.Add(scheduler_.Paced(run.jobs.Ctx(), [this, &run](const Context& c) { return lockStep(run, c); },
                                {.group = FolderJobGroup(folder_)}));
  return Ok();
}

std::chrono::nanoseconds Agent::lockStep(pool::AgentLifecycle::Run& run, const Context& ctx) {
  if (ctx.Cancelled()) return Scheduler::kUntilWoken;  // the ending step says so
  if (!folderHere()) return ctx.Cancelled() ? Scheduler::kUntilWoken : options_.lockRetryInterval;
  logger_.Info(fmt::format("Attempting to lock folder {}...", folder_));
  auto locked = folderLocker_.Lock();
  if (locked) {
    if (ctx.Cancelled()) {
      // Stopped while the lock was being taken: the release may have run before the lock was written.
      folderLocker_.Unlock();
      return Scheduler::kUntilWoken;
    }
  } else {
    logger_.Info(fmt::format("Failed to acquire lock on folder {} ({})", folder_, locked.error().Text()));
    return ctx.Cancelled() ? Scheduler::kUntilWoken : options_.lockRetryInterval;
  }

  logger_.Info(fmt::format("Lock acquired on folder {}", folder_));
  // Whatever a crash of an earlier run left in "processing" is followed or put back before anything new starts.
  RunGuarded(logger_, [&] { taskCreator_.ReconcileFolder(folder_); });
  logger_.Info(fmt::format("Starting agent watching folder {}", folder_));
  {
    auto agentLocked = lifecycle_.Lock();
    watching_.insert(run.generation);
  }
  run.jobs.Add(fileDiscovery_.Start(scheduler_, ctx));
  run.jobs.Add(taskCreator_.Start(scheduler_, ctx));
  {
    auto agentLocked = lifecycle_.Lock();
    if (!ctx.Cancelled()) {
      if (agentLocked.Status() == StatusType::WaitingForFolder) {
        beforeAway_ = StatusType::Running;  // gone again already: running once it is back
      } else {
        agentLocked.SetStatus(StatusType::Running);
      }
    }
  }
  return Scheduler::kUntilWoken;  // holds the lock until the run ends
}

void Agent::runEnded(std::uint64_t generation) {
  bool watching = false;
  {
    auto locked = lifecycle_.Lock();
    watching = watching_.erase(generation) > 0;
  }
  if (!watching) {
    logger_.Info(fmt::format("No longer attempting to acquire lock on folder {}", folder_));
    return;
  }
  fileDiscovery_.Stopped();
  logger_.Info("Directory watcher stopped", {F("folder", folder_)});
  logger_.Info("Task creator stopped");

  auto locked = lifecycle_.Lock();
  // A run that was stopped and replaced by a newer start leaves the newer run's status alone.
  if (locked.IdleIfCurrent(generation)) logger_.Info("Agent is now idle");
}

std::string Agent::awayReason(const Error& err) const {
  if (fs::IsNotExist(err)) {
    return fmt::format("Trigger '{}' is configured for folder '{}' but that folder does not exist",
                       trigger_->Id().String(), folder_);
  }
  return err.Text();
}

bool Agent::folderHere() {
  const Status here = identity_.Check();
  std::optional<std::string> reason;
  if (!here) reason = awayReason(here.error());
  auto locked = lifecycle_.Lock();
  const StatusType status = locked.Status();
  if (reason) {
    const bool changed = away_ != reason;
    if (changed) {
      logger_.Warn(fmt::format("Trigger folder '{}' is away ({}); nothing is done in it until it is back", folder_,
                               *reason));
    }
    away_ = reason;
    if (status == StatusType::Running || status == StatusType::WaitingForLock ||
        (status == StatusType::WaitingForFolder && changed)) {
      if (status != StatusType::WaitingForFolder) beforeAway_ = status;
      trigger_->Update([&](domain::Trigger& record) { record.StatusReason = *reason; });
      locked.SetStatus(StatusType::WaitingForFolder);
    }
    return false;
  }
  if (away_) {
    logger_.Info(fmt::format("Trigger folder '{}' is back", folder_));
    away_.reset();
    trigger_->Update([](domain::Trigger& record) { record.StatusReason.clear(); });
    if (status == StatusType::WaitingForFolder) locked.SetStatus(beforeAway_);
  }
  return true;
}

std::optional<Error> Agent::FolderAway() {
  {
    auto locked = lifecycle_.Lock();
    if (locked.Status() == StatusType::Idle || locked.Status() == StatusType::Stopping) return std::nullopt;
  }
  if (folderHere()) return std::nullopt;
  auto locked = lifecycle_.Lock();
  return Error(away_.value_or("the folder is away"));
}

std::optional<Error> Agent::LastKnownAway() {
  auto locked = lifecycle_.Lock();
  if (locked.Status() == StatusType::Idle || locked.Status() == StatusType::Stopping || !away_) return std::nullopt;
  return Error(*away_);
}

void Agent::Stop() {
  auto locked = lifecycle_.Lock();
  logger_.Info("Stopping agent: currently " + domain::String(locked.Status()));
  if (locked.Status() != StatusType::Running && locked.Status() != StatusType::WaitingForLock &&
      locked.Status() != StatusType::WaitingForFolder) {
    // The loops end on their own when the application's context is cancelled, which may come before this
    // stop; the folder's lock is released all the same (a lock file of another holder is left alone).
    folderLocker_.Unlock();
    return;
  }
  away_.reset();
  trigger_->Update([](domain::Trigger& record) { record.StatusReason.clear(); });
  locked.SetStatus(StatusType::Stopping);
  locked.CancelCurrent();
  folderLocker_.Unlock();
  locked.SetStatus(StatusType::Idle);
  logger_.Info("Stopped agent");
}

}  // namespace nolvo::triggers
