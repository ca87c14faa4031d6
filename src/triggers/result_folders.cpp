/*
 * Maps final task states to folder names and does the path work, moves and directory creation for
 * a watched folder. The processing move gets its target from FolderOf and hands it to
 * moveFileToSubFolder; failures go back to the caller as errors, and finished steps are not
 * undone.
 */
#include "triggers/result_folders.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "fs/directory.h"
#include "fs/move_file.h"
#include "fs/os_error.h"
#include "util/path.h"

namespace nolvo::triggers {

Result<std::string> getSubfolderForState(std::string_view state) {
  using namespace domain;
  if (state == TaskState::Completed) return std::string(kCompletedFolder);
  if (state == TaskState::Failed) return std::string(kFailedFolder);
  if (state == TaskState::Cancelled) return std::string(kCanceledFolder);
  if (state == TaskState::TimedOut) return std::string(kTimedOutFolder);
  return Fail("unknown state");
}

// "/in/a.pdf" gives "/in", "a.pdf" gives "." and "/a.pdf" gives "/", so the result is never empty
// and can be joined with a subfolder name.
std::string FolderOf(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  const auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

Result<std::string> moveFileToSubFolder(const std::string& source, const std::string& targetFolder) {
  if (auto made = fs::CreateDir(targetFolder, 0755); !made) return Fail(made.error());
  if (auto moved = fs::MoveFile(source, JoinPath(targetFolder, BaseName(source))); !moved) return Fail(moved.error());
  return targetFolder;
}

Result<std::string> moveFileToProcessingSubFolder(const std::string& path) {
  return moveFileToSubFolder(path, JoinPath(FolderOf(path), kProcessingFolder));
}

Result<bool> CreateTriggerSubfolders(const logging::Logger& logger, const domain::Trigger& trigger) {
  bool created = false;
  for (std::string_view name : {kProcessingFolder, kTimedOutFolder, kFailedFolder, kCanceledFolder, kCompletedFolder}) {
    const std::string path = JoinPath(trigger.Folder, name);
    auto exists = fs::DirectoryOrFileExists(path);
    if (!exists) return Fail(exists.error());
    // An existing entry is left as it is, so a repeated call creates only what has gone missing
    // since.
    if (*exists) continue;
    logger.Debug(fmt::format("Creating trigger subfolder '{}'", path), {logging::F("trigger", trigger.ID.TriggerId)});
    // mkdir makes no parents: a missing trigger folder fails here with ENOENT.
    if (::mkdir(path.c_str(), 0755) != 0) return Fail(fs::PathError("mkdir", path, errno));
    created = true;
  }
  return created;
}

}  // namespace nolvo::triggers
