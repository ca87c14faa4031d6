/*
 * Reads the record, locates its file and then takes one of two ways: a file that is gone has its
 * record deleted and is reported with TrackedFileGone, a file that exists is handed to its
 * TriggerFolder to be sent back. Each failure is returned with the path added.
 */
#include "app/requeue_file.h"

#include <fmt/format.h>

#include "fs/directory.h"
#include "triggers/trigger_folder.h"

namespace nolvo::app {

Result<std::string> RequeueTrackedFile(persistence::FileTaskStateStore& store, const std::string& trackedPath) {
  auto record = store.Get(trackedPath);
  if (!record) {
    if (Is(record.error(), persistence::ErrFileTaskStateNotFound)) return Fail("file '{}' is not tracked", trackedPath);
    return Wrapf(record.error(), "could not read the state of file '{}'", trackedPath);
  }
  const std::string current = triggers::TriggerFolder::Locate(*record);
  auto exists = fs::DirectoryOrFileExists(current);
  if (!exists) return Wrapf(exists.error(), "could not look for file '{}'", current);
  // Reached only when the look itself succeeded, so a disk error never costs a record.
  if (!*exists) {
    // Deleted by hand, say: the record would otherwise stay an error row until the old records are cleaned up.
    if (auto deleted = store.Delete(trackedPath); !deleted) {
      return Wrapf(deleted.error(), "could not clear the state of file '{}'", trackedPath);
    }
    return Fail(
        Error::WithPayload(fmt::format("file '{}' is no longer in its watched folder or its subfolders", trackedPath),
                           TrackedFileGone{trackedPath}));
  }

  const auto folder = triggers::TriggerFolder::Owning(current);
  // The deletion is passed in as a callback, so SendBack decides when it runs and for which path,
  // and a failed deletion can be reported back through it.
  auto requeued = folder.SendBack(*record, [&](const std::string& path) -> Status {
    if (auto deleted = store.Delete(path); !deleted) {
      return Wrapf(deleted.error(), "could not clear the state of file '{}'", path);
    }
    return Ok();
  });
  if (!requeued) return Wrapf(requeued.error(), "could not send file '{}' back for processing", trackedPath);
  return requeued;
}

}  // namespace nolvo::app
