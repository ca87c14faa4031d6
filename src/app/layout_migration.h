// Brings watched folders of an older layout (files left where they were found while and after their tasks ran)
// into the current one: it creates the missing result subfolders of every trigger that needs them and, in a run
// that had to create any, moves each recorded file into the subfolder of its task's state. Runs once at every
// start of the services, before any trigger agent starts, on the starting thread.
#pragma once

#include <optional>

#include <memory>
#include <string>
#include <vector>

#include "domain/records.h"
#include "logging/logger.h"
#include "persistence/file_task_state_store.h"
#include "stores/folder_bindings.h"
#include "util/error.h"

namespace nolvo::app {

// The file task state records, in the store's order.
class FileRecordsLister {
 public:
  virtual ~FileRecordsLister() = default;
  virtual Result<std::vector<domain::FileTaskState>> GetAll() = 0;
  // The triggers that have records, each once. The real store asks the database, so that a start-up does not
  // hold every record in memory (months of use leave many thousands).
  virtual Result<std::vector<domain::TriggerId>> GetRecordedTriggers();
  // The records whose file may have to move: all but the pending and the completed ones, in the store's order.
  virtual Result<std::vector<domain::FileTaskState>> GetRecordsToFile();
  // The record of `file` now names `movedTo`.
  virtual Status Relocate(const std::string& file, const std::string& movedTo) = 0;
};

// Errors of the stores are returned; a folder whose subfolders cannot be made is logged and skipped. A binding
// whose folder is, lies inside or contains `configFolder` is left alone (the trigger service does not start it
// and says why).
Status CreateSubfoldersForTriggers(FileRecordsLister& fileTaskStates, stores::TriggerStore& triggerStore,
                                   const logging::Logger& logger, const std::string& configFolder = {});
Status CreateSubfoldersForTriggers(persistence::FileTaskStateStore& fileTaskStates, stores::TriggerStore& triggerStore,
                                   const logging::Logger& logger, const std::string& configFolder = {});

// Moves the record's file from where it is (triggers::Placement) into the subfolder of `triggerFolder` that
// matches its task's state ("processing" for tasks in progress, "failed", "canceled", "timed-out"), under a free
// name when its own is taken there, and returns its new path; pending and completed files stay, and so does a
// file that lies in that subfolder already. A failed move is only logged (warning).
std::optional<std::string> moveFileToSubfolder(const std::string& triggerFolder, const logging::Logger& logger,
                                               const domain::FileTaskState& record);

}  // namespace nolvo::app
