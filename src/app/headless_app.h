// The application core that every mode of the program runs. Start builds the object graph in a fixed order:
// the database and its stores, the sign-in contexts and the sign-in service, and, when the user is signed in,
// the cloud-facing half (initServices): the API client, the projects cache, the binding stores, the trigger
// and exporter agent pools with the export worker pool, the two configuration services, the folder layout
// migration, the first loading of triggers and exporters (which starts their agents) and the task status
// monitor. Every periodic job runs on the application's one scheduler. Stop stops the trigger agents (releasing
// their folder locks) and cancels the application's context, which ends the exporter agents and the worker pool.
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

#include "app/bound_trigger_folders.h"
#include "app/export_calls.h"
#include "app/export_records.h"
#include "app/file_ledger.h"
#include "app/task_calls.h"
#include "client/api_client.h"
#include "client/auth_service.h"
#include "config/app_directory.h"
#include "exporters/agent.h"
#include "exporters/export_abandoner.h"
#include "fs/folder_notices.h"
#include "logging/logger.h"
#include "jobs/scheduler.h"
#include "persistence/api_contexts_store.h"
#include "persistence/events_store.h"
#include "persistence/export_journal.h"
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
// How long the record of an ended export is kept.
inline constexpr std::chrono::hours kExportRecordsKept{24 * 30};

// The fixed intervals of the background work, as options so that tests can shorten them.
struct HeadlessAppOptions {
  std::chrono::milliseconds httpTimeout = std::chrono::seconds(120);
  triggers::AgentOptions triggerAgents;  // discovery 5 s, task creation 1 s, lock retry 10 s
  std::chrono::milliseconds exportInterval = exporters::ExportCycle::kDefaultInterval;  // 10 s
  triggers::TaskStatusMonitorOptions monitor;                                           // 10 s
  persistence::FileTaskStateStoreOptions fileTaskStates;  // cleanup every 30 min
  FileLedgerOptions fileLedger;  // another program's writes are looked for once a second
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
  // not get as far as the sign-in service. A repeated call stops and ends the agents of the earlier half and
  // destroys it before building anew: nobody may be using the earlier services then.
  Status InitServices() { return initServices(ctx_.value_or(Context::Background()), appDir_); }

  const logging::Logger& Logger() const { return logger_; }
  const config::AppDirectory& AppDir() const { return appDir_; }
  // Null until built; owned by the application, which outlives every caller.
  services::TriggerService* TriggerService() const { return services_ ? &services_->triggerService : nullptr; }
  services::ExporterService* ExporterService() const { return services_ ? &services_->exporterService : nullptr; }
  // Where each trigger's files are: the folders bound to the triggers; null until the services are built.
  triggers::TriggerFolders* TriggerFolders() const { return services_ ? &services_->triggerFolders : nullptr; }
  persistence::EventsStore* EventsStore() const { return eventsStore_.get(); }
  persistence::FileTaskStateStore* FileTaskStateStore() const { return fileTaskStateStore_.get(); }
  // The records as the trigger loops see them, for writes that must reach them; null until the services are built.
  app::FileLedger* Ledger() const { return services_ ? &services_->fileLedger : nullptr; }
  client::AuthService* AuthService() const { return authService_.get(); }
  // The error of the first loading of triggers, kept for the window's trigger list.
  const std::optional<Error>& TriggerLoadErr() const { return triggerLoadErr_; }

 private:
  Status start(const Context& parent);
  Status initServices(const Context& ctx, const config::AppDirectory& appDir);
  // Ends the unfinished exports of exporters that the service no longer lists or that have no binding.
  void abandonGoneExporters(const std::vector<domain::Exporter>& listed);

  logging::Logger logger_;
  config::AppDirectory appDir_;
  HeadlessAppOptions options_;

  std::optional<Context> ctx_;  // its Cancel is the cancel operation
  // Declared in the order they are built, each before the members that use it, so that the users go first.
  std::unique_ptr<Scheduler> scheduler_;  // every periodic job of the application
  std::unique_ptr<persistence::SqliteClient> sqliteClient_;
  std::unique_ptr<persistence::EventsStore> eventsStore_;
  std::unique_ptr<persistence::FileTaskStateStore> fileTaskStateStore_;
  JobHandle recordsCleanup_;  // the old finished records (finished_records.h)
  std::unique_ptr<persistence::ExportJournal> exportJournal_;
  JobHandle eventsCleanup_;  // the events older than 60 days
  std::unique_ptr<persistence::APIContextsStore> contextsStore_;
  std::unique_ptr<client::AuthService> authService_;

  // The cloud-facing half that initServices builds over one API client, in the order of building: destroyed
  // in reverse, the monitor and the services go before the agent pools, and the pools (which join their agents)
  // before the ledger, the dependencies and the worker pool that the agents use.
  struct Services {
    Services(const Context& ctx, Scheduler& scheduler, const client::ApiClient& api,
             persistence::FileTaskStateStore& fileTaskStates, persistence::EventsStore& events,
             persistence::ExportJournal& exportJournal, const config::AppDirectory& appDir, const logging::Logger& logger, const HeadlessAppOptions& options);

    FileLedger fileLedger;  // wakes the task creators; outlives the trigger agents
    TaskCalls taskCalls;
    fs::FolderNotices folderNotices;      // wakes discovery; outlives the trigger agents
    ExportCalls exportCalls;
    ExportRecords exportRecords;
    exporters::ExportCycle exportCycle;
    exporters::ExportAbandoner exportAbandoner;  // ends the exports of exporters that are gone
    services::ProjectsCache projects;
    stores::FSTriggerStore triggerStore;
    stores::FSExporterStore exporterStore;
    std::unique_ptr<pool::Pool> workerPool;
    triggers::AgentPool triggerAgents;
    exporters::AgentPool exporterAgents;
    services::TriggerService triggerService;
    services::ExporterService exporterService;
    BoundTriggerFolders triggerFolders;  // where the monitor files each trigger's files
    std::unique_ptr<triggers::TaskStatusMonitor> taskStatusMonitor;  // once the first loading succeeded
  };
  std::unique_ptr<Services> services_;
  std::optional<Error> triggerLoadErr_;
};

}  // namespace nolvo::app
