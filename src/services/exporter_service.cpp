#include "services/exporter_service.h"

#include <set>


namespace nolvo::services {

using domain::StatusType;

ExporterService::ExporterService(ExporterServiceDeps deps, logging::Logger logger)
    : deps_(std::move(deps)), logger_(std::move(logger)) {}

void ExporterService::SetAppContext(UiEventSink sink) { appCtx_->SetSink(std::move(sink)); }

exporters::StatusCallback ExporterService::statusCallbackFor(const exporters::SharedExporterPtr& record) const {
  return [record, events = appCtx_](StatusType status) {
    record->SetStatus(status);
    events->Send(kTriggersUpdatedEvent);
  };
}

Status ExporterService::refresh(const Context& ctx) {
  auto projects = deps_.projectsLister->List(ctx);
  if (!projects) return Fail(projects.error());

  std::set<domain::ExporterId> listed;
  for (const domain::Project& project : *projects) {
    if (!project.Exporters) continue;
    for (const domain::ExporterSettings& settings : *project.Exporters) {
      listed.insert(settings.ID);
      if (exporters_.contains(settings.ID)) continue;

      domain::Exporter record;
      auto saved = deps_.exporterStore->Get(settings.ID);
      if (saved) {
        record = std::move(*saved);
      } else if (Is(saved.error(), stores::ErrExporterNotFound)) {
        record.ID = settings.ID;
        record.Status = StatusType::Idle;
      } else {
        return Fail(saved.error());
      }
      record.Name = settings.Name;
      record.ProjectName = project.Name;

      auto shared = exporters::MakeSharedExporter(record);
      exporters_.emplace(settings.ID, shared);
      if (record.Enabled && !record.Folder.empty()) {
        auto agent = deps_.agentPool->GetOrCreateAgentForExporter(shared, statusCallbackFor(shared));
        if (!agent) return Fail(agent.error());
        if (auto started = (*agent)->StartWaiting(ctx); !started) return started;
      }
    }
  }

  for (auto it = exporters_.begin(); it != exporters_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    // An exporter that never had an agent is removed all the same: the pool's answer does not matter here.
    (void)deps_.agentPool->DeleteAgentForExporter(it->first);
    it = exporters_.erase(it);
  }
  return Ok();
}

Result<std::vector<domain::Exporter>> ExporterService::GetExporters(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (auto refreshed = refresh(ctx); !refreshed) return Fail(refreshed.error());
  std::vector<domain::Exporter> list;
  list.reserve(exporters_.size());
  for (const auto& [id, record] : exporters_) list.push_back(record->Get());
  return list;
}

Result<domain::Exporter> ExporterService::GetExporter(const Context& ctx, const domain::ExporterId& id) {
  auto all = GetExporters(ctx);
  if (!all) return Fail(all.error());
  for (domain::Exporter& exporter : *all) {
    if (exporter.ID == id) return std::move(exporter);
  }
  return Fail(ErrExporterNotFound);
}

Status ExporterService::SaveExporter(const Context& ctx, const domain::Exporter& exporter) {
  if (auto found = GetExporter(ctx, exporter.ID); !found) return Fail(found.error());

  std::lock_guard lock(mu_);
  auto it = exporters_.find(exporter.ID);
  if (it == exporters_.end()) return Fail(ErrExporterNotFound);  // removed by a refresh in between
  const exporters::SharedExporterPtr shared = it->second;
  shared->Update([&](domain::Exporter& record) {
    record.Name = exporter.Name;
    record.Folder = exporter.Folder;
    record.ExportAllTasks = exporter.ExportAllTasks;
    record.Enabled = exporter.Enabled;
  });
  const domain::Exporter saved = shared->Get();
  if (auto stored = deps_.exporterStore->CreateOrUpdate(saved); !stored) return stored;

  auto agent = deps_.agentPool->GetOrCreateAgentForExporter(shared, statusCallbackFor(shared));
  if (saved.Enabled) {
    if (!agent) return Fail(agent.error());
    return (*agent)->StartWaiting(ctx);
  }
  if (!agent) {
    if (Is(agent.error(), exporters::ErrAgentNotFound)) return Ok();
    return Fail(agent.error());
  }
  (*agent)->Stop();
  return Ok();
}

Status ExporterService::Initialise(const Context& ctx) {
  auto exporters = GetExporters(ctx);
  if (!exporters) return Fail(exporters.error());
  return Ok();
}

}  // namespace nolvo::services
