#include "app/finished_records.h"

#include <optional>

#include "stores/folder_bindings.h"
#include "triggers/trigger_folder.h"
#include "util/path.h"

namespace nolvo::app {

bool GuardsItsFile(const domain::FileTaskState& record, const std::vector<domain::Trigger>& triggers) {
  const std::string holding = CleanPath(triggers::TriggerFolder::Holding(record.File).Root());
  for (const auto& trigger : triggers) {
    if (trigger.ID.TriggerId == record.TriggerId.TriggerId && CleanPath(trigger.Folder) == holding) return true;
  }
  return false;
}

void RemoveOldFinishedRecords(persistence::FileTaskStateStore& records, const config::AppDirectory& appDir,
                              const logging::Logger& logger) {
  // Read afresh at each pass (the bindings change while the agent runs), and only when an old record is met: most
  // passes meet none, and a thousand bindings are not parsed for nothing.
  std::optional<Result<std::vector<domain::Trigger>>> triggers;
  records.DeleteOldRecords([&](const domain::FileTaskState& record) {
    if (!triggers) {
      triggers = stores::FSTriggerStore(appDir).List();
      if (!*triggers) {
        logger.Error("Could not read the trigger bindings to clean up old file state records",
                     {logging::F("error", triggers->error())});
      }
    }
    // Without the bindings every record waits for its file to go, as a record at the top would.
    return !*triggers || GuardsItsFile(record, **triggers);
  });
}

}  // namespace nolvo::app
