#include "task_history.h"

#include <fmt/format.h>

namespace nolvo::cloudsim {

void TaskHistory::Set(HistorySetting setting) {
  std::lock_guard lock(mutex_);
  setting_ = std::move(setting);
}

HistorySetting TaskHistory::Get() const {
  std::lock_guard lock(mutex_);
  return setting_;
}

SimId TaskHistory::IdAt(std::size_t index) {
  // A version-4 layout with the index in its last bytes and a fixed mark in front, so that it meets no random id.
  SimId id;
  id.bytes = {0x5e, 0xed, 0x15, 0x70, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 6; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  return id;
}

void TaskHistory::AppendWire(const HistorySetting& setting, std::size_t from, std::size_t to, IdForm form,
                             std::string& out) {
  // Members in the order of the simulator's other task answers (nlohmann's sorted keys).
  for (std::size_t i = from; i < to; ++i) {
    const SimId id = IdAt(i);
    SimId collection = id;
    collection.bytes[4] = 0xc0;
    fmt::format_to(std::back_inserter(out),
                   R"({{"client_action":"","created_at":"2026-01-01T00:00:00.000Z","file_collection_id":"{}","id":"{}",)"
                   R"("project_id":"{}","state":"completed"}},)",
                   FormatSimId(collection, form), FormatSimId(id, form), setting.projectKey);
  }
}

}  // namespace nolvo::cloudsim
