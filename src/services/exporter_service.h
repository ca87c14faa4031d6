// The exporter configuration service: the binding service (binding_service.h) for exporters. A save takes the
// exporter's name (kept in memory only) and its export-all switch besides the folder and the switch; no
// subfolders are made; exporter status changes send the same "triggersUpdated" event. Exporter agents end with
// the application's cancellation context, so there is no stop-all. Threads as in binding_service.h.
#pragma once

#include <optional>
#include <vector>

#include "domain/records.h"
#include "exporters/agent.h"
#include "logging/logger.h"
#include "services/binding_service.h"
#include "stores/folder_bindings.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::services {

inline const Error ErrExporterNotFound = Error::Sentinel("Exporter not found");

struct ExporterKind {
  using Record = domain::Exporter;
  using Agent = exporters::Agent;

  static const std::optional<std::vector<domain::ExporterSettings>>& Listed(const domain::Project& project) {
    return project.Exporters;
  }
  static const char* Noun() { return "exporter"; }
  static const Error& NotFound() { return ErrExporterNotFound; }
  static const Error& StoreNotFound() { return stores::ErrExporterNotFound; }
  static void TakeUserFields(Record& record, const Record& given) {
    record.Name = given.Name;
    record.Folder = given.Folder;
    record.ExportAllTasks = given.ExportAllTasks;
    record.Enabled = given.Enabled;
  }
  static Status CheckSave(const Record&, const std::vector<Record>&) { return Ok(); }
  static Status PrepareFolder(const logging::Logger&, const Record&) { return Ok(); }
  // "Exporter '<exporter>' is configured for folder '<folder>' but that folder does not exist", or the error of
  // the look.
  static Status CheckFolder(const Record& record);
  static Status Start(Agent& agent, const Context& ctx) { return agent.StartWaiting(ctx); }
};

using ExporterServiceDeps = BindingServiceDeps<ExporterKind>;

extern template class BindingService<ExporterKind>;

class ExporterService : public BindingService<ExporterKind> {
 public:
  using BindingService::BindingService;

  // Refreshes, then every exporter the service offers with its binding, in no particular order.
  Result<std::vector<domain::Exporter>> GetExporters(const Context& ctx) { return GetAll(ctx); }
  // Refreshes, then the exporter; ErrExporterNotFound when the service does not offer it.
  Result<domain::Exporter> GetExporter(const Context& ctx, const domain::ExporterId& id) { return Get(ctx, id); }
  // Applies Name, Folder, ExportAllTasks and Enabled, saves the binding and starts or stops the agent.
  Status SaveExporter(const Context& ctx, const domain::Exporter& exporter) { return Save(ctx, exporter); }
};

}  // namespace nolvo::services
