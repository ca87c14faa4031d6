// The configuration service of one kind of binding (triggers or exporters), written once. It joins the cloud
// service's projects (which triggers or exporters exist, their names) with the saved bindings (enabled, folder,
// ...), keeps one shared record per id, starts the agent of every enabled binding with a folder, applies the
// user's changes, and sends "triggersUpdated" to the window when an agent's status changes. What differs between
// the kinds is the kind's traits (`Kind`, see trigger_service.h and exporter_service.h).
//
// Threading: any thread may call it. The service's mutex is held for a whole refresh (including the project
// listing and agent starts) and for a whole save; every call into the agent pool is made under it. Lock order:
// service, then agent pool, then agent. Status callbacks run under an agent's lock and take no service lock: they
// only write the record's status and send the event. Callers get copies of the records; the shared records never
// leave the service and its agents.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "domain/records.h"
#include "domain/shared_record.h"
#include "logging/logger.h"
#include "pool/agent_pool.h"
#include "services/folder_checks.h"
#include "services/projects_cache.h"
#include "services/ui_events.h"
#include "stores/bindings_file.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::services {

// `Kind` names the record (`Record`) and its agent (`Agent`), and offers:
//  - `Listed(project)`: the project's settings of this kind (each with ID and Name), or nullopt;
//  - `NotFound()`: the service's error for an id it does not offer; `StoreNotFound()`: the store's;
//  - `TakeUserFields(record, given)`: copies what a save changes from the given record;
//  - `CheckSave(record, others)`: refuses a save against the other records, before anything changes;
//  - `PrepareFolder(logger, record)`: readies the folder of an enabled binding before its agent starts;
//  - `CheckFolder(record)`: refuses a save of an enabled binding whose folder is not there;
//  - `Start(agent, ctx)`: starts an agent;
//  - `Noun()`: the kind's name in messages ("trigger").
//
// What the service works with; each outlives the service.
template <typename Kind>
struct BindingServiceDeps {
  ProjectsLister& projects;
  stores::BindingStore<typename Kind::Record>& store;
  pool::AgentRegistry<typename Kind::Agent>& agentPool;
  // The agent's configuration folder, which no binding's folder may be, lie inside or contain; empty: no check.
  std::string configFolder = {};
  // Told of a record that the service no longer lists, once its agent is forgotten (with the service's lock held:
  // it must not call back into the service); may be empty.
  std::function<void(const typename Kind::Record&)> forgotten = {};
};

template <typename Kind>
class BindingService {
 public:
  using Record = typename Kind::Record;
  using Id = decltype(Record::ID);
  using Agent = typename Kind::Agent;
  using Shared = typename Agent::Shared;
  using StatusCallback = typename Agent::StatusCallback;
  using Deps = BindingServiceDeps<Kind>;

  BindingService(Deps deps, logging::Logger logger) : deps_(std::move(deps)), logger_(std::move(logger)) {}
  BindingService(const BindingService&) = delete;
  BindingService& operator=(const BindingService&) = delete;

  // Refreshes, then every record the service offers with its binding, in no particular order.
  Result<std::vector<Record>> GetAll(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (auto refreshed = refresh(ctx); !refreshed) return Fail(refreshed.error());
    std::vector<Record> list;
    list.reserve(records_.size());
    for (const auto& [id, record] : records_) list.push_back(record->Get());
    return list;
  }

  // Refreshes, then the record; the kind's not-found error when the service does not offer it.
  Result<Record> Get(const Context& ctx, const Id& id) {
    std::lock_guard lock(mu_);
    if (auto refreshed = refresh(ctx); !refreshed) return Fail(refreshed.error());
    auto it = records_.find(id);
    if (it == records_.end()) return Fail(Kind::NotFound());
    return it->second->Get();
  }

  // Applies the user's fields of `given` to the binding, saves it, and starts or stops the agent. A new folder
  // for a running binding stops the old agent and starts one for the new folder. A failed store write keeps the
  // new values in memory and starts or stops nothing.
  Status Save(const Context& ctx, const Record& given) {
    if (auto found = Get(ctx, given.ID); !found) return Fail(found.error());

    std::lock_guard lock(mu_);
    auto it = records_.find(given.ID);
    if (it == records_.end()) return Fail(Kind::NotFound());  // removed by a refresh in between
    const std::shared_ptr<Shared> shared = it->second;
    std::vector<Record> others;
    for (const auto& [id, other] : records_) {
      if (id != given.ID) others.push_back(other->Get());
    }
    if (auto clear = CheckClearOfConfigFolder(describe(shared->Get()), given.Folder, deps_.configFolder); !clear)
      return clear;
    if (auto allowed = Kind::CheckSave(given, others); !allowed) return allowed;
    shared->Update([&](Record& record) { Kind::TakeUserFields(record, given); });
    const Record saved = shared->Get();
    if (auto stored = deps_.store.Set(saved); !stored) return stored;

    if (saved.Enabled) {
      if (auto prepared = Kind::PrepareFolder(logger_, saved); !prepared) return prepared;
      auto agent = deps_.agentPool.GetOrCreateAgent(shared, statusCallbackFor(shared));
      if (!agent) return Fail(agent.error());
      // The user is told at once of a folder that is not there; a saved binding's agent waits for it instead.
      if (auto there = Kind::CheckFolder(saved); !there) return there;
      return Kind::Start(**agent, ctx);
    }

    auto agent = deps_.agentPool.GetOrCreateAgent(shared, statusCallbackFor(shared));
    if (!agent) return Fail(agent.error());
    (*agent)->Stop();
    return Ok();
  }

  // The window's event sink; none in headless and service mode.
  void SetAppContext(UiEventSink sink) { appCtx_->SetSink(std::move(sink)); }

 protected:
  Deps deps_;

 private:
  // With mu_ held. The service's list decides which records exist, the saved binding the user's fields, the
  // service the names. A record already known is not touched again; bindings of ids the service no longer lists
  // stay in the file; the refresh never writes the file. A failed refresh keeps what it had changed.
  Status refresh(const Context& ctx) {
    auto projects = deps_.projects.List(ctx);
    if (!projects) return Fail(projects.error());

    std::set<Id> listed;
    for (const domain::Project& project : *projects) {
      const auto& settingsList = Kind::Listed(project);
      if (!settingsList) continue;
      for (const auto& settings : *settingsList) {
        listed.insert(settings.ID);
        if (records_.contains(settings.ID)) continue;

        Record record;
        auto saved = deps_.store.Get(settings.ID);
        if (saved) {
          record = std::move(*saved);
        } else if (Is(saved.error(), Kind::StoreNotFound())) {
          record.ID = settings.ID;
          record.Enabled = false;
          record.Status = domain::StatusType::Idle;
        } else {
          return Fail(saved.error());
        }
        record.Name = settings.Name;
        record.ProjectName = project.Name;

        auto shared = std::make_shared<Shared>(record);
        records_.emplace(settings.ID, shared);
        if (record.Enabled && !record.Folder.empty()) {
          // A binding written into the file by hand (or by an older release) is held to the same rule as a save;
          // it stays as it is, not started, and the log says why.
          if (auto clear = CheckClearOfConfigFolder(describe(record), record.Folder, deps_.configFolder); !clear) {
            logger_.Error(
                fmt::format("The saved binding of {} is not started: {}", describe(record), clear.error().Text()));
            continue;
          }
          auto agent = deps_.agentPool.GetOrCreateAgent(shared, statusCallbackFor(shared));
          if (!agent) return Fail(agent.error());
          if (auto started = Kind::Start(**agent, ctx); !started) return started;
        }
      }
    }

    for (auto it = records_.begin(); it != records_.end();) {
      if (listed.contains(it->first)) {
        ++it;
        continue;
      }
      // A record that never had an agent is no error of the pool.
      if (auto forgotten = deps_.agentPool.DeleteAgent(it->first); !forgotten) return forgotten;
      if (deps_.forgotten) deps_.forgotten(it->second->Get());
      it = records_.erase(it);
    }
    return Ok();
  }

  static std::string describe(const Record& record) {
    return fmt::format("the {} '{}'", Kind::Noun(), record.Name.empty() ? record.ID.String() : record.Name);
  }

  StatusCallback statusCallbackFor(const std::shared_ptr<Shared>& record) const {
    // Holds the record and the event holder, not the service, so an agent that outlives the service stays safe.
    return [record, events = appCtx_](domain::StatusType status) {
      record->SetStatus(status);
      events->Send(kTriggersUpdatedEvent);
    };
  }

  logging::Logger logger_;
  std::shared_ptr<UiEvents> appCtx_ = std::make_shared<UiEvents>();
  std::mutex mu_;
  std::map<Id, std::shared_ptr<Shared>> records_;
};

}  // namespace nolvo::services
