// Which old finished records the 30-day clean-up keeps. A record follows its file into "processing" and then
// into the outcome folder, where the file needs no record: nothing there is ever uploaded. A file at the top of
// its trigger's folder is different: an upload or rejection whose file could not be moved away leaves it there
// with its final record, and that record (with the agent's memory of the very file) is what keeps discovery from
// uploading it again. So a record guards its file only when its trigger is still bound to a folder and its path
// lies directly in that folder; any other old finished record goes.
#pragma once

#include <vector>

#include "config/app_directory.h"
#include "domain/records.h"
#include "logging/logger.h"
#include "persistence/file_task_state_store.h"

namespace nolvo::app {

// Whether `record` lies at the top of the folder that `triggers` bind its trigger to (matched on the trigger's
// own id, whatever the project, as discovery matches its records).
bool GuardsItsFile(const domain::FileTaskState& record, const std::vector<domain::Trigger>& triggers);

// One clean-up of the old finished records, judged against the trigger bindings as the configuration directory
// holds them now. When the bindings cannot be read (the failure is logged), every old record waits for its file
// to go, as the records at the top do.
void RemoveOldFinishedRecords(persistence::FileTaskStateStore& records, const config::AppDirectory& appDir,
                              const logging::Logger& logger);

}  // namespace nolvo::app
