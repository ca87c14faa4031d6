// The application core that every mode of the program runs. Start builds the object graph in a fixed order:
// the database and its stores, the sign-in contexts and the sign-in service, and, when the user is signed in,
// the cloud-facing half (initServices): the API client, the projects cache, the binding stores, the trigger
// and exporter agent pools with the export worker pool, the two configuration services, the folder layout
// migration, the first loading of triggers and exporters (which starts their agents) and the task status
// monitor. Stop stops the trigger agents (releasing their folder locks) and cancels the application's context,
// which ends the exporter agents and the worker pool.
//
// Threading: Start, initServices and Stop run on the caller's thread (main thread, the window's start-up
// callback, the service manager's callback), one at a time. The fields are written only during Start and
// initServices and read afterwards by the desktop bridge; the services, stores and pools guard their own state.
// Destroying the application waits for every background thread it started.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/exporter_dependencies.h"
#include "app/trigger_dependencies.h"
#include "client/api_client.h"
#include "client/auth_service.h"
#include "config/app_directory.h"
#include "exporters/agent.h"
#include "logging/logger.h"
#include "persistence/api_contexts_store.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "persistence/sqlite_client.h"
#include "pool/pool.h"
#include "services/exporter_service.h"
#include "services/projects_cache.h"
#include "services/trigger_service.h"
#include "stores/folder_bindings.h"
#include "triggers/agent.h"
#include "triggers/task_status_monitor.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::app {

inline constexpr std::string_view kDatabaseFileName = "agent.db";
inline constexpr int kExportWorkers = 10;

// The fixed intervals of the background work, as options so that tests can shorten them.
struct HeadlessAppOptions {
  std::chrono::milliseconds httpTimeout = std::chrono::seconds(120);
  triggers::AgentOptions triggerAgents;  // discovery 5 s, task creation 1 s, lock retry 10 s
  std::chrono::milliseconds exportInterval = exporters::AgentRunner::kDefaultInterval;  // 10 s
  triggers::TaskStatusMonitorOptions monitor;                                           // 10 s
  persistence::FileTaskStateStoreOptions fileTaskStates;                                // cleanup every 30 min
  persistence::EventsStoreOptions events;                                               // cleanup every hour
};

class HeadlessApp {
 public:
  HeadlessApp(logging::Logger logger, config::AppDirectory appDir, HeadlessAppOptions options = {});
  ~HeadlessApp();
  HeadlessApp(const HeadlessApp&) = delete;
  HeadlessApp& operator=(const HeadlessApp&) = delete;

  // Builds and starts everything under a child of `parent`. On an error the error's text and then
  // "Application is stopping" are logged before it is returned; an exception escaping the start is returned as
  // an error too. When `parent` was cancelled during the start (a stop), the result is ErrContextCanceled and
  // nothing is logged: the caller's Stop follows.
  Status Start(const Context& parent);
  // Stops the trigger agents and cancels the application's context.
  void Stop();
  // A further log destination for this logger and every logger derived from it (the service manager's log);
  // call before Start so that every component receives it.
  void AddCore(std::shared_ptr<logging::Core> core);
  // The cloud-facing half, after a sign-in in the window (the bridge's InitServices); an error when Start did
  // not get as far as the sign-in service.
  Status InitServices() { return initServices(ctx_.value_or(Context::Background()), appDir_); }

  const logging::Logger& Logger() const { return logger_; }
  const config::AppDirectory& AppDir() const { return appDir_; }
  // Null until built.
  const std::shared_ptr<services::TriggerService>& TriggerService() const { return triggerService_; }
  const std::shared_ptr<services::ExporterService>& ExporterService() const { return exporterService_; }
  const std::shared_ptr<persistence::EventsStore>& EventsStore() const { return eventsStore_; }
  const std::shared_ptr<persistence::FileTaskStateStore>& FileTaskStateStore() const { return fileTaskStateStore_; }
  const std::shared_ptr<client::AuthService>& AuthService() const { return authService_; }
  // The error of the first loading of triggers, kept for the window's trigger list.
  const std::optional<Error>& TriggerLoadErr() const { return triggerLoadErr_; }

 private:
  Status start(const Context& parent);
  Status initServices(const Context& ctx, const config::AppDirectory& appDir);

  logging::Logger logger_;
  config::AppDirectory appDir_;
  HeadlessAppOptions options_;

  std::optional<Context> ctx_;  // its Cancel is the cancel operation
  std::shared_ptr<persistence::SqliteClient> sqliteClient_;
  std::shared_ptr<persistence::EventsStore> eventsStore_;
  std::shared_ptr<persistence::FileTaskStateStore> fileTaskStateStore_;
  std::shared_ptr<persistence::APIContextsStore> contextsStore_;
  std::shared_ptr<client::AuthService> authService_;

  // What the agents and the monitor work with; they hold these by reference, so these are declared before
  // (destroyed after) every member that may hold an agent.
  std::unique_ptr<TriggerDependencies> triggerDeps_;
  std::unique_ptr<ExporterDependencies> exporterDeps_;
  // Those of an earlier initServices, kept (type-erased, owned here alone) for agents that may still be ending.
  std::vector<std::shared_ptr<void>> retiredDeps_;
  std::shared_ptr<services::ProjectsCache> projectsStore_;
  std::shared_ptr<stores::FSTriggerStore> triggerStore_;
  std::shared_ptr<stores::FSExporterStore> exporterStore_;
  std::shared_ptr<pool::Pool> workerPool_;
  std::shared_ptr<triggers::AgentPool> triggerAgents_;
  std::shared_ptr<exporters::AgentPool> exporterAgents_;
  std::shared_ptr<services::TriggerService> triggerService_;
  std::shared_ptr<services::ExporterService> exporterService_;
  std::unique_ptr<triggers::TaskStatusMonitor> taskStatusMonitor_;
  std::optional<Error> triggerLoadErr_;
};

}  // namespace nolvo::app
