/*
 * Stores each entry as an owned copy and answers queries from copies of that store. Write and
 * Entries take the mutex, and the other queries go through Entries, so they do their work on a
 * private snapshot without holding the lock.
 */
#include "logging/memory_core.h"

#include <fmt/format.h>

#include "logging/json_file_core.h"

namespace nolvo::logging {

std::optional<std::string> RecordedEntry::FieldText(std::string_view key) const {
  for (const Field& f : fields) {
    // The first match wins; as accumulated fields come first, they hide an entry field with the
    // same key.
    if (f.key != key) continue;
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) return v;
          else if constexpr (std::is_same_v<T, nolvo::Error>) return v.Text();
          else if constexpr (std::is_same_v<T, Bytes>) return v.data;
          else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
          else return fmt::format("{}", v);
        },
        f.value);
  }
  return std::nullopt;
}

void MemoryCore::Write(const Entry& entry, std::span<const Field> loggerFields, std::span<const Field> entryFields) {
  // Entry holds only a view of the message, so the text is copied to outlive the call.
  RecordedEntry rec{entry.level, std::string(entry.message), {}};
  rec.fields.assign(loggerFields.begin(), loggerFields.end());
  rec.fields.insert(rec.fields.end(), entryFields.begin(), entryFields.end());
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(rec));
}

std::vector<RecordedEntry> MemoryCore::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<RecordedEntry> MemoryCore::WithMessage(std::string_view message) const {
  std::vector<RecordedEntry> out;
  for (auto& e : Entries()) {
    // Moving out is fine because Entries returned a copy.
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

std::string MemoryCore::AllText() const {
  std::string text;
  for (const auto& e : Entries()) {
    // Time and pid are fixed placeholders, since neither is recorded.
    text += JsonFileCore::Encode(Entry{e.level, Time(), e.message}, 0, e.fields, {});
    text += '\n';
  }
  return text;
}

}  // namespace nolvo::logging
