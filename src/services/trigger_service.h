// The one place that knows which trigger bindings exist and in which state they are. It joins the cloud
// service's projects (which triggers exist, their names) with the saved bindings (enabled, folder), keeps one
// shared record per trigger, starts the agent of every enabled binding, applies the user's changes, and sends
// "triggersUpdated" to the window when an agent's status changes.
//
// Threading: any thread may call it. The service's mutex is held for a whole refresh (including the project
// listing and agent starts) and for a whole save. Lock order: service, then agent pool, then agent. Status
// callbacks run under an agent's lock and take no service lock: they only write the record's status and send
// the event. Callers get copies of the records; the shared records never leave the service and its agents.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "domain/records.h"
#include "logging/logger.h"
#include "services/projects_cache.h"
#include "services/ui_events.h"
#include "stores/trigger_store.h"
#include "triggers/agent_pool.h"
#include "triggers/shared_trigger.h"
#include "util/context.h"
#include "util/error.h"
#include "viewmodels/file_task_state.h"

namespace nolvo::services {

inline const Error ErrTriggerNotFound = Error::Sentinel("Trigger not found");

struct TriggerServiceDeps {
  std::shared_ptr<services::ProjectsLister> projectsLister;
  std::shared_ptr<services::ProjectGetter> projectGetter;  // held for single-project lookups
  std::shared_ptr<stores::TriggerStore> triggerStore;
  std::shared_ptr<triggers::AgentAdderDeleterGetter> agentPool;
};

// Whether one folder is the other, or lies inside it (after resolving symbolic links as far as they exist).
bool FoldersOverlap(const std::string& a, const std::string& b);

class TriggerService : public viewmodels::TriggerGetter {
 public:
  TriggerService(TriggerServiceDeps deps, logging::Logger logger);

  // Refreshes, then every trigger the service offers with its binding, in no particular order.
  Result<std::vector<domain::Trigger>> GetTriggers(const Context& ctx);
  // Refreshes, then the trigger; ErrTriggerNotFound when the service does not offer it.
  Result<domain::Trigger> GetTrigger(const Context& ctx, const domain::TriggerId& id) override;
  // Applies `trigger`'s Enabled and Folder to the binding, saves it, and starts or stops the agent. A new folder
  // for a running trigger stops the old agent (releasing its folder lock) and starts one for the new folder.
  // Saving an enabled trigger whose folder equals, lies inside or contains the folder of another enabled
  // trigger fails with an error that names the other trigger.
  Status SaveTrigger(const Context& ctx, const domain::Trigger& trigger);
  // Stops every trigger agent; their folder locks are released.
  void StopTriggers();
  Status Initialise(const Context& ctx);
  // The window's event sink; none in headless and service mode.
  void SetAppContext(UiEventSink sink);

 private:
  Status refresh(const Context& ctx);  // with mu_ held
  triggers::StatusCallback statusCallbackFor(const std::shared_ptr<triggers::SharedTrigger>& record) const;

  TriggerServiceDeps deps_;
  logging::Logger logger_;
  std::shared_ptr<UiEvents> appCtx_ = std::make_shared<UiEvents>();
  std::mutex mu_;
  std::map<domain::TriggerId, std::shared_ptr<triggers::SharedTrigger>> triggers_;
};

}  // namespace nolvo::services
