// The log destination of service mode: every entry at info level or above as one tab-separated line
// "timestamp<TAB>level<TAB>message[<TAB>{fields}]" in the service manager's log, at the matching level. The
// process id is not part of these lines (the journal records it itself).
#pragma once

#include <memory>
#include <string>

#include "commands/service_manager.h"
#include "logging/logger.h"

namespace nolvo::commands {

class ServiceLogCore : public logging::Core {
 public:
  explicit ServiceLogCore(std::shared_ptr<ServiceLogger> out) : out_(std::move(out)) {}

  bool Enabled(logging::Level level) const override { return level >= logging::Level::Info; }
  void Write(const logging::Entry& entry, std::span<const logging::Field> loggerFields,
             std::span<const logging::Field> entryFields) override;

  // The line with its line feed.
  static std::string Encode(const logging::Entry& entry, std::span<const logging::Field> loggerFields,
                            std::span<const logging::Field> entryFields);

 private:
  std::shared_ptr<ServiceLogger> out_;
};

}  // namespace nolvo::commands
