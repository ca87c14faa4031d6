/*
 * Encodes a log entry as one JSON object and hands it, ended by a line feed, to the sink. Encode
 * is static and takes the pid as an argument, while Write passes the one read at construction.
 */
#include "logging/json_file_core.h"

#include <unistd.h>

#include <fmt/format.h>

#include "util/json_text.h"

namespace nolvo::logging {

JsonFileCore::JsonFileCore(Level level, std::shared_ptr<LineSink> sink)
    : level_(level), pid_(static_cast<long>(::getpid())), sink_(std::move(sink)) {}

std::string JsonFileCore::Encode(const Entry& entry, long pid, std::span<const Field> loggerFields,
                                 std::span<const Field> entryFields) {
  std::string line;
  line.reserve(160 + entry.message.size());
  line += "{\"level\":\"";
  line += LevelName(entry.level);
  line += "\",\"timestamp\":\"";
  line += FormatLogTimestamp(entry.time);
  line += "\",\"message\":";
  AppendJsonString(line, entry.message);
  fmt::format_to(std::back_inserter(line), ",\"pid\":{}", pid);
  // Keys are not compared, so one given to both logger and entry appears twice, the entry's last.
  AppendJsonFields(line, loggerFields);
  AppendJsonFields(line, entryFields);
  line += '}';
  return line;
}

void JsonFileCore::Write(const Entry& entry, std::span<const Field> loggerFields, std::span<const Field> entryFields) {
  std::string line = Encode(entry, pid_, loggerFields, entryFields);
  line += '\n';
  sink_->WriteLine(line);
}

}  // namespace nolvo::logging
