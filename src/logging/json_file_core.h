// The log file's line format: {"level":…,"timestamp":…,"message":…,"pid":…, accumulated fields, entry fields}.
#pragma once

#include <memory>

#include "logging/logger.h"

namespace nolvo::logging {

// Where encoded lines go; the rotating file writer in production, a string in tests.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

class JsonFileCore : public Core {
 public:
  JsonFileCore(Level level, std::shared_ptr<LineSink> sink);
  bool Enabled(Level level) const override { return level >= level_; }
  void Write(const Entry& entry, std::span<const Field> loggerFields, std::span<const Field> entryFields) override;

  // The line without its line feed; exposed for the tests and the benchmark.
  static std::string Encode(const Entry& entry, long pid, std::span<const Field> loggerFields,
                            std::span<const Field> entryFields);

 private:
  Level level_;
  long pid_;
  std::shared_ptr<LineSink> sink_;
};

}  // namespace nolvo::logging
