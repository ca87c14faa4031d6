#include "app/headless_app.h"

#include <fmt/format.h>

namespace nolvo::app {

HeadlessApp::HeadlessApp(logging::Logger logger, config::AppDirectory appDir)
    : logger_(std::move(logger)), appDir_(std::move(appDir)) {}

Status HeadlessApp::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  logger_.Info(fmt::format("Application is starting ({})", NOLVO_VERSION));
  ctx_ = Context::WithCancel(ctx);
  return Ok();
}

void HeadlessApp::Stop() {
  std::lock_guard lock(mu_);
  if (ctx_) ctx_->Cancel();
  logger_.Info("Application is stopping");
}

void HeadlessApp::AddCore(std::shared_ptr<logging::Core> core) { logger_.AddCore(std::move(core)); }

}  // namespace nolvo::app
