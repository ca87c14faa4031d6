#include "commands/service_log_core.h"

namespace nolvo::commands {

std::string ServiceLogCore::Encode(const logging::Entry& entry, std::span<const logging::Field> loggerFields,
                                   std::span<const logging::Field> entryFields) {
  std::string line = FormatLogTimestamp(entry.time);
  line += '\t';
  line += logging::LevelName(entry.level);
  line += '\t';
  line += entry.message;
  if (!loggerFields.empty() || !entryFields.empty()) {
    std::string fields;
    logging::AppendJsonFields(fields, loggerFields);
    logging::AppendJsonFields(fields, entryFields);
    line += "\t{";
    line.append(fields, 1);  // the first member's leading comma
    line += '}';
  }
  line += '\n';
  return line;
}

void ServiceLogCore::Write(const logging::Entry& entry, std::span<const logging::Field> loggerFields,
                           std::span<const logging::Field> entryFields) {
  const std::string line = Encode(entry, loggerFields, entryFields);
  // The service log is a copy; a failure to write it must not disturb the component that logged.
  switch (entry.level) {
    case logging::Level::Debug:
    case logging::Level::Info: (void)out_->Info(line); break;
    case logging::Level::Warn: (void)out_->Warning(line); break;
    case logging::Level::Error: (void)out_->Error(line); break;
  }
}

}  // namespace nolvo::commands
