// The application core that every mode of the program runs: built from the process's logger and configuration
// directory, started once under a root cancellation context and stopped once at the end.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "config/app_directory.h"
#include "logging/logger.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::app {

class HeadlessApp {
 public:
  HeadlessApp(logging::Logger logger, config::AppDirectory appDir);

  Status Start(const Context& ctx);
  void Stop();

  // A further log destination for this logger and every logger derived from it (the service manager's log).
  void AddCore(std::shared_ptr<logging::Core> core);

  const logging::Logger& Logger() const { return logger_; }
  const config::AppDirectory& AppDir() const { return appDir_; }

 private:
  logging::Logger logger_;
  config::AppDirectory appDir_;
  std::mutex mu_;
  std::optional<Context> ctx_;
};

}  // namespace nolvo::app
