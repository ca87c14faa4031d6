#include "app/finished_records.h"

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
  // Read afresh at each pass: the bindings change while the agent runs, and passes are half an hour apart.
  stores::FSTriggerStore bindings(appDir);
  auto triggers = bindings.List();
  if (!triggers) {
    logger.Error("Could not read the trigger bindings to clean up old file state records",
                 {logging::F("error", triggers.error())});
    return;
  }
  records.DeleteOldRecords([&](const domain::FileTaskState& record) { return GuardsItsFile(record, *triggers); });
}

}  // namespace nolvo::app
