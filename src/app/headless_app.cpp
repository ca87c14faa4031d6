#include "app/headless_app.h"

#include <set>

#include <fmt/format.h>

#include "app/finished_records.h"
#include "app/layout_migration.h"
#include "client/security_code_redeemer.h"
#include "logging/guard.h"
#include "net/curl_http_client.h"

namespace nolvo::app {

using logging::F;

HeadlessApp::HeadlessApp(logging::Logger logger, config::AppDirectory appDir, HeadlessAppOptions options)
    : logger_(std::move(logger)), appDir_(std::move(appDir)), options_(std::move(options)) {}

HeadlessApp::~HeadlessApp() {
  // Loops that a missing Stop left running end here, before the objects they use go away.
  if (ctx_) ctx_->Cancel();
  // Both pointers are tested because services_ is empty before a sign-in, and the monitor is still
  // missing when initServices returned early.
  if (services_ && services_->taskStatusMonitor) services_->taskStatusMonitor->Stop();
}

void HeadlessApp::AddCore(std::shared_ptr<logging::Core> core) { logger_.AddCore(std::move(core)); }

Status HeadlessApp::Start(const Context& parent) {
  logger_.Info(fmt::format("Application is starting ({})", NOLVO_VERSION));
  Status started = Ok();
  // No failure of the start may end the process unreported: an escaping exception becomes its error.
  try {
    started = start(parent);
  } catch (...) {
    LogPanic(logger_);
    started = Fail("{}", CurrentExceptionText());
  }
  // The test is on the parent, so it is the caller's cancellation that counts. Whatever error the
  // start ended with is replaced by ErrContextCanceled, and the error log below is skipped.
  if (!started && parent.Cancelled()) {
    // Stopped while starting: not a failure; the caller's Stop follows as after any start.
    return Fail(ErrContextCanceled);
  }
  if (!started) {
    logger_.Error(started.error().Text());
    logger_.Info("Application is stopping");
  }
  return started;
}

Status HeadlessApp::start(const Context& parent) {
  ctx_ = Context::WithCancel(parent);
  scheduler_ = std::make_unique<Scheduler>(logger_);

  sqliteClient_ = std::make_unique<persistence::SqliteClient>(appDir_.ConfigFilePath(kDatabaseFileName), logger_);
  if (auto connected = sqliteClient_->Connect(); !connected) return connected;

  eventsStore_ = std::make_unique<persistence::EventsStore>(*sqliteClient_, logger_, options_.events);
  fileTaskStateStore_ =
      std::make_unique<persistence::FileTaskStateStore>(*sqliteClient_, logger_, options_.fileTaskStates);
  // The stores' clean-ups run for as long as the stores exist, also after a stop.
  recordsCleanup_ = scheduler_->Every(Context::Background(), options_.fileTaskStates.cleanupInterval,
                                      [this](const Context&) {
                                        RemoveOldFinishedRecords(*fileTaskStateStore_, appDir_, logger_);
                                      });
  exportJournal_ = std::make_unique<persistence::ExportJournal>(*sqliteClient_, *eventsStore_);
  // An ended export's record only keeps a task from being exported twice, which after a month no service asks.
  if (auto removed = exportJournal_->RemoveFinishedBefore(Time::Now().Add(-kExportRecordsKept)); !removed) {
    logger_.Warn("Could not remove the records of exports ended long ago", {F("error", removed.error())});
  }
  // Events would otherwise pile up for as long as the agent runs; the worker keeps the last 60 days.
  eventsCleanup_ = scheduler_->Every(Context::Background(), options_.events.cleanupInterval,
                                     [this](const Context&) { eventsStore_->DeleteOldEvents(); });

  auto contexts = persistence::APIContextsStore::NewAPIContextsStore(appDir_);
  if (!contexts) return Fail(contexts.error());
  contextsStore_ = std::move(*contexts);
  auto current = contextsStore_->GetCurrentContext();
  if (!current) return Fail(current.error());
  const std::string adminUrl = client::AdminBaseUrl((*current)->URL);

  auto platform = std::make_shared<net::CurlHttpClient>(net::CurlHttpClientOptions{.timeout = options_.httpTimeout});
  auto signInChain = client::NewSignInChain(platform, NOLVO_VERSION);
  auto redeemer = std::make_unique<client::SecurityCodeRedeemer>(signInChain, adminUrl);
  authService_ = std::make_unique<client::AuthService>(*contextsStore_, logger_, std::move(redeemer));

  if (authService_->IsLoggedIn()) {
    if (auto ready = initServices(*ctx_, appDir_); !ready) return ready;
  }
  return Ok();
}

Status HeadlessApp::initServices(const Context& ctx, const config::AppDirectory& appDir) {
  // A start that failed before the sign-in service existed leaves nothing to build on.
  if (!authService_ || !fileTaskStateStore_ || !eventsStore_ || !exportJournal_) {
    return Fail("the application has not started");
  }
  auto platform = std::make_shared<net::CurlHttpClient>(net::CurlHttpClientOptions{.timeout = options_.httpTimeout});
  auto context = authService_->CurrentContext();
  if (!context) return Fail(context.error());
  const client::ApiClient api = client::NewApiClient(platform, context->URL, context->ClientID, context->ClientSecret,
                                                     context->WorkflowVersion, nullptr, NOLVO_VERSION);

  // A repeated initServices builds over the new client; the agents of the earlier services end (releasing
  // their folder locks) before what they use goes.
  if (services_) {
    services_->triggerService.StopTriggers();
    services_.reset();
  }
  services_ = std::make_unique<Services>(ctx, *scheduler_, api, *fileTaskStateStore_, *eventsStore_, *exportJournal_,
                                         appDir, logger_, options_);

  if (auto migrated =
          CreateSubfoldersForTriggers(*fileTaskStateStore_, services_->triggerStore, logger_, appDir.GetPath());
      !migrated) {
    logger_.Error("Failed to migrate folder structure", {F("error", migrated.error())});
    return migrated;
  }

  if (auto triggers = services_->triggerService.GetTriggers(ctx); !triggers) {
    triggerLoadErr_ = triggers.error();
    return Fail(triggers.error());
  }
  auto exporters = services_->exporterService.GetExporters(ctx);
  if (!exporters) return Fail(exporters.error());
  abandonGoneExporters(*exporters);

  services_->taskStatusMonitor =
      std::make_unique<triggers::TaskStatusMonitor>(services_->fileLedger, services_->taskCalls,
                                                    services_->triggerFolders, *scheduler_, logger_,
                                                    options_.monitor);
  services_->taskStatusMonitor->StartMonitoring();
  return Ok();
}

namespace {

// The trigger agents' options, with their discovery woken by the file system's notices.
triggers::AgentOptions WatchedBy(fs::FolderNotices& notices, triggers::AgentOptions options) {
  options.discovery.notices = &notices;
  return options;
}

}  // namespace

HeadlessApp::Services::Services(const Context& ctx, Scheduler& scheduler, const client::ApiClient& api,
                                persistence::FileTaskStateStore& fileTaskStates, persistence::EventsStore& events,
                                persistence::ExportJournal& exportJournal, const config::AppDirectory& appDir, const logging::Logger& logger,
                                const HeadlessAppOptions& options)
    : fileLedger(fileTaskStates, events, options.fileLedger),
      taskCalls(api.Tasks),
      folderNotices(logger),
      exportCalls(api.Tasks),
      exportRecords(exportJournal, fileTaskStates),
      exportCycle(scheduler, exportCalls, ctx, options.exportInterval),
      exportAbandoner(scheduler, exportCalls, exportRecords, ctx, logger, options.exportInterval),
      projects([endpoint = api.Projects](const Context& listing) { return endpoint->List(listing); }),
      triggerStore(appDir),
      exporterStore(appDir),
      workerPool(pool::NewPool(ctx, kExportWorkers)),
      triggerAgents({fileLedger, fileLedger, taskCalls}, scheduler, logger,
                    WatchedBy(folderNotices, options.triggerAgents)),
      exporterAgents({exportCycle, exportCalls, exportRecords}, workerPool.get(), logger),
      triggerService({projects, triggerStore, triggerAgents, appDir.GetPath()}, logger),
      exporterService({projects, exporterStore, exporterAgents, appDir.GetPath(),
                       [this](const domain::Exporter& exporter) {
                         exportAbandoner.Abandon(exporter, "the exporter is no longer offered by the service");
                       }},
                      logger),
      triggerFolders(triggerStore, triggerAgents) {
  fileLedger.StartLooking(scheduler, ctx);
}

void HeadlessApp::abandonGoneExporters(const std::vector<domain::Exporter>& listed) {
  // Exports begun for an exporter that has since gone (removed at the service, or its binding deleted from the
  // configuration while the agent was away) would otherwise wait in the journal, and their tasks at the service,
  // for ever. A disabled exporter keeps its exports for when it is enabled again.
  std::set<domain::ExporterId> offered;
  for (const auto& exporter : listed) offered.insert(exporter.ID);
  auto bound = [this](const domain::ExporterId& id) {
    auto saved = services_->exporterStore.Get(id);
    return saved || !Is(saved.error(), stores::ErrExporterNotFound);  // a store that cannot be read keeps them
  };
  services_->exportAbandoner.AbandonAllBut(
      [&](const domain::ExporterId& id) { return offered.contains(id) && bound(id); },
      [&](const domain::ExporterId& id) -> std::string {
        if (!offered.contains(id)) return "the exporter is no longer offered by the service";
        return "no folder is bound to the exporter any more";
      });
}

// Trigger agents are stopped before the context is cancelled. Both pointers are tested, so this
// also works after a start that failed early or found no sign-in.
void HeadlessApp::Stop() {
  if (services_) services_->triggerService.StopTriggers();
  if (ctx_) ctx_->Cancel();
  logger_.Info("Application is stopping");
}

}  // namespace nolvo::app
