// Puts a tracked input file back where discovery looks: the file leaves the subfolder it was filed into
// ("processing" or an outcome folder) for the top of its watched folder, under a free name when its own is
// taken, and its tracking record is removed, so that the next discovery pass creates a new task for it.
//
// Called from the user interface's operations (any thread). It relies on the file system for the move being
// atomic; the record is removed through the ledger, so the trigger loops see it gone at once.
#pragma once

#include <string>

#include "app/file_ledger.h"
#include "triggers/file_records.h"
#include "util/error.h"

namespace nolvo::app {

// The payload of the error for a record whose file is found nowhere in its watched folder: there is nothing to
// send back, so the record has been removed.
struct TrackedFileGone {
  std::string path;
};

// `trackedPath` is the record's key (the path of the file where it was last filed). The watched folder is the one
// `folders` binds to the record's trigger, never one guessed from the names in the path. Returns the path the file
// now has. Errors name the path: no record for it, no folder bound to its trigger or the file outside it, the
// folder away (nothing is touched then), the file found nowhere in the watched folder (its record removed, the
// error carries TrackedFileGone), or the failure of the look-up, the move or the deletion (a failed deletion after
// the move leaves the file in the watched folder, where discovery resets the old record itself).
Result<std::string> RequeueTrackedFile(FileLedger& records, triggers::TriggerFolders& folders,
                                       const std::string& trackedPath);

}  // namespace nolvo::app
