#include "app/headless_app.h"

#include <fmt/format.h>

#include "app/exporter_dependencies.h"
#include "app/layout_migration.h"
#include "app/trigger_dependencies.h"
#include "client/security_code_redeemer.h"
#include "logging/guard.h"
#include "net/curl_http_client.h"

namespace nolvo::app {

using logging::F;

namespace {

// The projects endpoint as the source of the projects cache.
class ProjectsEndpoint final : public services::ProjectsLister {
 public:
  explicit ProjectsEndpoint(std::shared_ptr<client::ProjectsClient> projects) : projects_(std::move(projects)) {}
  Result<std::vector<domain::Project>> List(const Context& ctx) override { return projects_->List(ctx); }

 private:
  std::shared_ptr<client::ProjectsClient> projects_;
};

}  // namespace

HeadlessApp::HeadlessApp(logging::Logger logger, config::AppDirectory appDir, HeadlessAppOptions options)
    : logger_(std::move(logger)), appDir_(std::move(appDir)), options_(std::move(options)) {}

HeadlessApp::~HeadlessApp() {
  // Loops that a missing Stop left running end here, before the objects they use go away.
  if (ctx_) ctx_->Cancel();
  if (taskStatusMonitor_) taskStatusMonitor_->Stop();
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

  sqliteClient_ = std::make_shared<persistence::SqliteClient>(appDir_.ConfigFilePath(kDatabaseFileName), logger_);
  if (auto connected = sqliteClient_->Connect(); !connected) return connected;

  eventsStore_ = std::make_shared<persistence::EventsStore>(sqliteClient_, logger_, options_.events);
  fileTaskStateStore_ =
      std::make_shared<persistence::FileTaskStateStore>(sqliteClient_, logger_, options_.fileTaskStates);
  fileTaskStateStore_->StartBackgroundCleanupWorker();
  // Events would otherwise pile up for as long as the agent runs; the worker keeps the last 60 days.
  eventsStore_->StartBackgroundCleanupWorker();

  auto contexts = persistence::APIContextsStore::NewAPIContextsStore(appDir_);
  if (!contexts) return Fail(contexts.error());
  contextsStore_ = std::move(*contexts);
  auto current = contextsStore_->GetCurrentContext();
  if (!current) return Fail(current.error());
  const std::string adminUrl = client::AdminBaseUrl((*current)->URL);

  auto platform = std::make_shared<net::CurlHttpClient>(net::CurlHttpClientOptions{.timeout = options_.httpTimeout});
  auto signInChain = client::NewSignInChain(platform, NOLVO_VERSION);
  auto redeemer = std::make_shared<client::SecurityCodeRedeemer>(signInChain, adminUrl);
  authService_ = std::make_shared<client::AuthService>(contextsStore_, logger_, redeemer);

  if (authService_->IsLoggedIn()) {
    if (auto ready = initServices(*ctx_, appDir_); !ready) return ready;
  }
  return Ok();
}

Status HeadlessApp::initServices(const Context& ctx, const config::AppDirectory& appDir) {
  // A start that failed before the sign-in service existed leaves nothing to build on.
  if (!authService_ || !fileTaskStateStore_ || !eventsStore_) return Fail("the application has not started");
  auto platform = std::make_shared<net::CurlHttpClient>(net::CurlHttpClientOptions{.timeout = options_.httpTimeout});
  auto context = authService_->CurrentContext();
  if (!context) return Fail(context.error());
  const client::ApiClient api = client::NewApiClient(platform, context->URL, context->ClientID, context->ClientSecret,
                                                     context->WorkflowVersion, nullptr, NOLVO_VERSION);

  projectsStore_ = std::make_shared<services::ProjectsCache>(std::make_shared<ProjectsEndpoint>(api.Projects));
  triggerStore_ = std::make_shared<stores::FSTriggerStore>(appDir);
  // A repeated initServices builds new ones over the new client; agents of the old ones may still be ending.
  if (triggerDeps_) retiredDeps_.emplace_back(std::move(triggerDeps_));
  if (exporterDeps_) retiredDeps_.emplace_back(std::move(exporterDeps_));
  triggerDeps_ = std::make_unique<TriggerDependencies>(*fileTaskStateStore_, *eventsStore_, api.Tasks);
  exporterDeps_ = std::make_unique<ExporterDependencies>(api.Tasks, *fileTaskStateStore_, *eventsStore_);

  triggerAgents_ = std::make_shared<triggers::AgentPool>(*triggerDeps_, logger_, options_.triggerAgents);
  triggerService_ = std::make_shared<services::TriggerService>(
      services::TriggerServiceDeps{projectsStore_, projectsStore_, triggerStore_, triggerAgents_}, logger_);

  exporterStore_ = std::make_shared<stores::FSExporterStore>(appDir);
  workerPool_ = pool::NewPool(ctx, kExportWorkers);
  exporterAgents_ =
      std::make_shared<exporters::AgentPool>(*exporterDeps_, workerPool_.get(), logger_, options_.exportInterval);
  exporterService_ = std::make_shared<services::ExporterService>(
      services::ExporterServiceDeps{projectsStore_, projectsStore_, exporterStore_, exporterAgents_}, logger_);

  if (auto migrated = CreateSubfoldersForTriggers(fileTaskStateStore_, triggerStore_, logger_); !migrated) {
    logger_.Error("Failed to migrate folder structure", {F("error", migrated.error())});
    return migrated;
  }

  if (auto triggers = triggerService_->GetTriggers(ctx); !triggers) {
    triggerLoadErr_ = triggers.error();
    return Fail(triggers.error());
  }
  if (auto exporters = exporterService_->GetExporters(ctx); !exporters) return Fail(exporters.error());

  taskStatusMonitor_ = std::make_unique<triggers::TaskStatusMonitor>(*triggerDeps_, logger_, options_.monitor);
  taskStatusMonitor_->StartMonitoring();
  return Ok();
}

void HeadlessApp::Stop() {
  if (triggerService_) triggerService_->StopTriggers();
  if (ctx_) ctx_->Cancel();
  logger_.Info("Application is stopping");
}

}  // namespace nolvo::app
