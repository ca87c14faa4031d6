#include "app/requeue_file.h"

#include <fmt/format.h>

#include "fs/directory.h"
#include "triggers/trigger_folder.h"

namespace nolvo::app {

Result<std::string> RequeueTrackedFile(FileLedger& records, triggers::TriggerFolders& folders,
                                       const std::string& trackedPath) {
  auto record = records.Find(trackedPath);
  if (!record) {
    if (Is(record.error(), persistence::ErrFileTaskStateNotFound)) return Fail("file '{}' is not tracked", trackedPath);
    return Wrapf(record.error(), "could not read the state of file '{}'", trackedPath);
  }
  const auto bound = folders.FolderOf(record->TriggerId);
  if (!bound) return Fail("file '{}' belongs to a trigger without a folder", trackedPath);
  // A folder that is away says nothing about its files: the record is not removed for a file it cannot show.
  if (bound->away) return Fail("the folder of file '{}' is away: {}", trackedPath, bound->away->Text());
  const triggers::TriggerFolder folder(bound->root);
  const std::string current = folder.Find(*record);
  if (!folder.Holds(current)) {
    return Fail("file '{}' is not in the folder '{}' of its trigger", trackedPath, bound->root);
  }
  auto exists = fs::DirectoryOrFileExists(current);
  if (!exists) return Wrapf(exists.error(), "could not look for file '{}'", current);
  if (!*exists) {
    // Deleted by hand, say: the record would otherwise stay an error row until the old records are cleaned up.
    if (auto deleted = records.Forget(trackedPath); !deleted) {
      return Wrapf(deleted.error(), "could not clear the state of file '{}'", trackedPath);
    }
    return Fail(
        Error::WithPayload(fmt::format("file '{}' is no longer in its watched folder or its subfolders", trackedPath),
                           TrackedFileGone{trackedPath}));
  }

  auto requeued = folder.SendBack(*record, [&](const std::string& path) -> Status {
    if (auto deleted = records.Forget(path); !deleted) {
      return Wrapf(deleted.error(), "could not clear the state of file '{}'", path);
    }
    return Ok();
  });
  if (!requeued) return Wrapf(requeued.error(), "could not send file '{}' back for processing", trackedPath);
  return requeued;
}

}  // namespace nolvo::app
