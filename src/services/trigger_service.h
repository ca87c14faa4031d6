// The trigger configuration service: the binding service (binding_service.h) for triggers. Beyond the shared
// behaviour, a save refuses an enabled folder that overlaps another enabled trigger's, creates the folder's
// result subfolders before the agent starts, and StopTriggers stops every trigger agent when the application
// stops. Threads as in binding_service.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "logging/logger.h"
#include "services/binding_service.h"
#include "stores/folder_bindings.h"
#include "triggers/agent.h"
#include "util/context.h"
#include "util/error.h"
#include "viewmodels/file_task_state.h"

namespace nolvo::services {

inline const Error ErrTriggerNotFound = Error::Sentinel("Trigger not found");

// Whether one folder is the other, or lies inside it (after resolving symbolic links as far as they exist).
bool FoldersOverlap(const std::string& a, const std::string& b);

struct TriggerKind {
  using Record = domain::Trigger;
  using Agent = triggers::Agent;

  static const std::optional<std::vector<domain::TriggerSettings>>& Listed(const domain::Project& project) {
    return project.Triggers;
  }
  static const char* Noun() { return "trigger"; }
  static const Error& NotFound() { return ErrTriggerNotFound; }
  static const Error& StoreNotFound() { return stores::ErrTriggerNotFound; }
  static void TakeUserFields(Record& record, const Record& given) {
    record.Enabled = given.Enabled;
    record.Folder = given.Folder;
  }
  // Two agents in one folder (or one inside the other) would record, upload and file the same files.
  static Status CheckSave(const Record& given, const std::vector<Record>& others);
  // The result subfolders that are missing.
  static Status PrepareFolder(const logging::Logger& logger, const Record& record);
  // Making the subfolders has found a folder that is not there already.
  static Status CheckFolder(const Record&) { return Ok(); }
  static Status Start(Agent& agent, const Context& ctx) { return agent.StartWatching(ctx); }
};

using TriggerServiceDeps = BindingServiceDeps<TriggerKind>;

extern template class BindingService<TriggerKind>;

class TriggerService : public BindingService<TriggerKind>, public viewmodels::TriggerGetter {
 public:
  using BindingService::BindingService;

  // Refreshes, then every trigger the service offers with its binding, in no particular order.
  Result<std::vector<domain::Trigger>> GetTriggers(const Context& ctx) { return GetAll(ctx); }
  // Refreshes, then the trigger; ErrTriggerNotFound when the service does not offer it.
  Result<domain::Trigger> GetTrigger(const Context& ctx, const domain::TriggerId& id) override { return Get(ctx, id); }
  // Applies `trigger`'s Enabled and Folder to the binding, saves it, and starts or stops the agent. Saving an
  // enabled trigger whose folder equals, lies inside or contains the folder of another enabled trigger fails
  // with an error that names the other trigger.
  Status SaveTrigger(const Context& ctx, const domain::Trigger& trigger) { return Save(ctx, trigger); }
  // Stops every trigger agent; their folder locks are released.
  void StopTriggers() { deps_.agentPool.StopAll(); }
};

}  // namespace nolvo::services
