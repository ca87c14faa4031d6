#include "services/trigger_service.h"

#include <filesystem>
#include <set>

#include "triggers/trigger_folder.h"
#include "util/path.h"

namespace nolvo::services {

using domain::StatusType;

TriggerService::TriggerService(TriggerServiceDeps deps, logging::Logger logger)
    : deps_(std::move(deps)), logger_(std::move(logger)) {}

void TriggerService::SetAppContext(UiEventSink sink) { appCtx_->SetSink(std::move(sink)); }

triggers::StatusCallback TriggerService::statusCallbackFor(
    const std::shared_ptr<triggers::SharedTrigger>& record) const {
  // Holds the record and the event holder, not the service, so an agent that outlives the service stays safe.
  return [record, events = appCtx_](StatusType status) {
    record->SetStatus(status);
    events->Send(kTriggersUpdatedEvent);
  };
}

Status TriggerService::refresh(const Context& ctx) {
  auto projects = deps_.projectsLister->List(ctx);
  if (!projects) return Fail(projects.error());

  std::set<domain::TriggerId> listed;
  for (const domain::Project& project : *projects) {
    if (!project.Triggers) continue;
    for (const domain::TriggerSettings& settings : *project.Triggers) {
      listed.insert(settings.ID);
      if (triggers_.contains(settings.ID)) continue;

      domain::Trigger record;
      auto saved = deps_.triggerStore->Get(settings.ID);
      if (saved) {
        record = std::move(*saved);
      } else if (Is(saved.error(), stores::ErrTriggerNotFound)) {
        record.ID = settings.ID;
        record.Enabled = false;
        record.Status = StatusType::Idle;
      } else {
        return Fail(saved.error());
      }
      record.Name = settings.Name;
      record.ProjectName = project.Name;

      auto shared = std::make_shared<triggers::SharedTrigger>(record);
      triggers_.emplace(settings.ID, shared);
      if (record.Enabled && !record.Folder.empty()) {
        auto agent = deps_.agentPool->GetOrCreateAgentForTrigger(shared, statusCallbackFor(shared));
        if (!agent) return Fail(agent.error());
        if (auto started = (*agent)->StartWatching(ctx); !started) return started;
      }
    }
  }

  for (auto it = triggers_.begin(); it != triggers_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    if (auto forgotten = deps_.agentPool->DeleteAgentForTrigger(it->first); !forgotten) return forgotten;
    it = triggers_.erase(it);
  }
  return Ok();
}

Result<std::vector<domain::Trigger>> TriggerService::GetTriggers(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (auto refreshed = refresh(ctx); !refreshed) return Fail(refreshed.error());
  std::vector<domain::Trigger> list;
  list.reserve(triggers_.size());
  for (const auto& [id, record] : triggers_) list.push_back(record->Get());
  return list;
}

Result<domain::Trigger> TriggerService::GetTrigger(const Context& ctx, const domain::TriggerId& id) {
  std::lock_guard lock(mu_);
  if (auto refreshed = refresh(ctx); !refreshed) return Fail(refreshed.error());
  auto it = triggers_.find(id);
  if (it == triggers_.end()) return Fail(ErrTriggerNotFound);
  return it->second->Get();
}

namespace {

// The folder as the file system resolves it (symbolic links and "..", as far as the path exists).
std::string ResolvedFolder(const std::string& folder) {
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(folder), ec);
  return CleanPath(ec ? folder : resolved.string());
}

}  // namespace

bool FoldersOverlap(const std::string& a, const std::string& b) {
  const std::string x = ResolvedFolder(a), y = ResolvedFolder(b);
  auto inside = [](const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.starts_with(outer) &&
           (outer.ends_with('/') || inner[outer.size()] == '/');
  };
  return x == y || inside(x, y) || inside(y, x);
}

Status TriggerService::SaveTrigger(const Context& ctx, const domain::Trigger& trigger) {
  if (auto found = GetTrigger(ctx, trigger.ID); !found) return Fail(found.error());

  std::lock_guard lock(mu_);
  auto it = triggers_.find(trigger.ID);
  if (it == triggers_.end()) return Fail(ErrTriggerNotFound);  // removed by a refresh in between
  const std::shared_ptr<triggers::SharedTrigger> shared = it->second;
  // Two agents in one folder (or one inside the other) would record, upload and file the same files.
  if (trigger.Enabled && !trigger.Folder.empty()) {
    for (const auto& [id, other] : triggers_) {
      if (id == trigger.ID) continue;
      const domain::Trigger record = other->Get();
      if (!record.Enabled || record.Folder.empty() || !FoldersOverlap(trigger.Folder, record.Folder)) continue;
      return Fail("The folder '{}' overlaps the folder '{}' of the enabled trigger '{}'", trigger.Folder, record.Folder,
                  record.Name);
    }
  }
  shared->Update([&](domain::Trigger& record) {
    record.Enabled = trigger.Enabled;
    record.Folder = trigger.Folder;
  });
  const domain::Trigger saved = shared->Get();
  if (auto stored = deps_.triggerStore->Set(saved); !stored) return stored;

  if (saved.Enabled) {
    if (!saved.Folder.empty()) {
      if (auto made = triggers::TriggerFolder(saved.Folder).CreateSubfolders(logger_, saved.ID.TriggerId.String());
          !made)
        return Fail(made.error());
    }
    auto agent = deps_.agentPool->GetOrCreateAgentForTrigger(shared, statusCallbackFor(shared));
    if (!agent) return Fail(agent.error());
    return (*agent)->StartWatching(ctx);
  }

  auto agent = deps_.agentPool->GetOrCreateAgentForTrigger(shared, statusCallbackFor(shared));
  if (!agent) {
    if (Is(agent.error(), triggers::ErrAgentNotFound)) return Ok();
    return Fail(agent.error());
  }
  (*agent)->Stop();
  return Ok();
}

void TriggerService::StopTriggers() { deps_.agentPool->StopAll(); }

Status TriggerService::Initialise(const Context& ctx) {
  auto triggers = GetTriggers(ctx);
  if (!triggers) return Fail(triggers.error());
  return Ok();
}

}  // namespace nolvo::services
