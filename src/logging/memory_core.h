// A destination that keeps entries in memory, for tests that check what a component logged.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace nolvo::logging {

struct RecordedEntry {
  Level level;
  std::string message;
  std::vector<Field> fields;  // accumulated first, then the entry's own

  // The text form of a field's value (errors as their text), or nullopt when absent.
  std::optional<std::string> FieldText(std::string_view key) const;
};

class MemoryCore : public Core {
 public:
  explicit MemoryCore(Level level = Level::Debug) : level_(level) {}
  bool Enabled(Level level) const override { return level >= level_; }
  void Write(const Entry& entry, std::span<const Field> loggerFields, std::span<const Field> entryFields) override;

  std::vector<RecordedEntry> Entries() const;
  // The entries whose message equals `message`.
  std::vector<RecordedEntry> WithMessage(std::string_view message) const;
  bool Contains(std::string_view message) const { return !WithMessage(message).empty(); }
  // Every recorded entry encoded as a log-file line (for grepping for secrets).
  std::string AllText() const;

 private:
  Level level_;
  mutable std::mutex mu_;
  std::vector<RecordedEntry> entries_;
};

}  // namespace nolvo::logging
