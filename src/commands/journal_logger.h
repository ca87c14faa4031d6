// The systemd journal as the service manager's log: one journal record per text, tagged with the service name.
#pragma once

#include <string>

#include "commands/service_manager.h"

namespace nolvo::commands {

class JournalLogger : public ServiceLogger {
 public:
  explicit JournalLogger(std::string identifier) : identifier_(std::move(identifier)) {}
  Status Info(std::string_view text) override;
  Status Warning(std::string_view text) override;
  Status Error(std::string_view text) override;

 private:
  Status Send(int priority, std::string_view text);
  std::string identifier_;
};

}  // namespace nolvo::commands
