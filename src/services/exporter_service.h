// The exporter twin of the trigger service: joins the exporters that the cloud service lists with the saved
// exporter bindings, keeps one shared record per exporter, starts the agent of every enabled binding with a
// folder, applies the user's changes and sends "triggersUpdated" (there is no separate exporter event) when an
// agent's status changes. Exporter agents end with the application's cancellation context; there is no stop-all.
//
// Threading: as the trigger service. Every call into the exporter agent pool is made under the service's mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "domain/records.h"
#include "exporters/agent_pool.h"
#include "exporters/shared_exporter.h"
#include "logging/logger.h"
#include "services/projects_cache.h"
#include "stores/exporter_store.h"
#include "services/ui_events.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::services {

inline const Error ErrExporterNotFound = Error::Sentinel("Exporter not found");

struct ExporterServiceDeps {
  std::shared_ptr<services::ProjectsLister> projectsLister;
  std::shared_ptr<services::ProjectGetter> projectGetter;  // held for single-project lookups
  std::shared_ptr<stores::ExporterStore> exporterStore;
  std::shared_ptr<exporters::AgentAdderDeleterGetter> agentPool;
};

class ExporterService {
 public:
  ExporterService(ExporterServiceDeps deps, logging::Logger logger);

  // Refreshes, then every exporter the service offers with its binding, in no particular order.
  Result<std::vector<domain::Exporter>> GetExporters(const Context& ctx);
  // ErrExporterNotFound when the service does not offer it.
  Result<domain::Exporter> GetExporter(const Context& ctx, const domain::ExporterId& id);
  // Applies Name, Folder, ExportAllTasks and Enabled, saves the binding and starts or stops the agent. A new
  // folder for a running exporter stops the old agent and starts one for the new folder.
  Status SaveExporter(const Context& ctx, const domain::Exporter& exporter);
  Status Initialise(const Context& ctx);
  void SetAppContext(UiEventSink sink);

 private:
  Status refresh(const Context& ctx);  // with mu_ held
  exporters::StatusCallback statusCallbackFor(const exporters::SharedExporterPtr& record) const;

  ExporterServiceDeps deps_;
  logging::Logger logger_;
  std::shared_ptr<UiEvents> appCtx_ = std::make_shared<UiEvents>();
  std::mutex mu_;
  std::map<domain::ExporterId, exporters::SharedExporterPtr> exporters_;
};

}  // namespace nolvo::services
