#include "triggers/trigger_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "fs/directory.h"
#include "fs/move_file.h"
#include "fs/os_error.h"
#include "util/path.h"

namespace nolvo::triggers {

std::string_view SubfolderName(Place place) {
  switch (place) {
    case Place::Top: return "";
    case Place::Processing: return "processing";
    case Place::Completed: return "completed";
    case Place::Failed: return "failed";
    case Place::Canceled: return "canceled";
    case Place::TimedOut: return "timed-out";
  }
  return "";
}

TaskStage StageOf(std::string_view state) {
  using namespace domain;
  if (state == TaskState::Pending) return TaskStage::Pending;
  if (state == TaskState::Completed) return TaskStage::Completed;
  if (state == TaskState::Failed) return TaskStage::Failed;
  if (state == TaskState::Cancelled) return TaskStage::Cancelled;
  if (state == TaskState::TimedOut) return TaskStage::TimedOut;
  if (state == TaskState::Running || state == TaskState::Queued || state == TaskState::NotStarted ||
      state == TaskState::PendingStartClientAction || state == TaskState::PendingCompleteClientAction) {
    return TaskStage::InProgress;
  }
  return TaskStage::Unknown;
}

bool IsFinal(TaskStage stage) { return OutcomePlace(stage).has_value(); }

std::optional<Place> OutcomePlace(TaskStage stage) {
  switch (stage) {
    case TaskStage::Completed: return Place::Completed;
    case TaskStage::Failed: return Place::Failed;
    case TaskStage::Cancelled: return Place::Canceled;
    case TaskStage::TimedOut: return Place::TimedOut;
    default: return std::nullopt;
  }
}

std::optional<Place> RecordedPlace(TaskStage stage) {
  if (stage == TaskStage::InProgress) return Place::Processing;
  if (stage == TaskStage::Completed) return std::nullopt;
  return OutcomePlace(stage);
}

TriggerFolder TriggerFolder::Holding(std::string_view filePath) {
  const std::string cleaned = CleanPath(filePath);
  const auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return TriggerFolder(".");
  if (slash == 0) return TriggerFolder("/");
  return TriggerFolder(cleaned.substr(0, slash));
}

std::string TriggerFolder::PathOf(Place place) const {
  return place == Place::Top ? root_ : JoinPath(root_, SubfolderName(place));
}

std::string TriggerFolder::PathOf(Place place, std::string_view name) const { return JoinPath(PathOf(place), name); }

Result<bool> TriggerFolder::CreateSubfolders(const logging::Logger& logger, std::string_view trigger) const {
  bool created = false;
  for (Place place : {Place::Processing, Place::TimedOut, Place::Failed, Place::Canceled, Place::Completed}) {
    const std::string path = PathOf(place);
    auto exists = fs::DirectoryOrFileExists(path);
    if (!exists) return Fail(exists.error());
    if (*exists) continue;
    logger.Debug(fmt::format("Creating trigger subfolder '{}'", path), {logging::F("trigger", trigger)});
    if (::mkdir(path.c_str(), 0755) != 0) return Fail(fs::PathError("mkdir", path, errno));
    created = true;
  }
  return created;
}

Result<std::string> TriggerFolder::Move(std::string_view name, Place from, Place to) const {
  const std::string target = PathOf(to);
  if (auto made = fs::CreateDir(target, 0755); !made) return Fail(made.error());
  if (auto moved = fs::MoveFile(PathOf(from, name), PathOf(to, name)); !moved) return Fail(moved.error());
  return target;
}

Status TriggerFolder::Adopt(const std::string& recordedPath, Place to) const {
  const std::string target = PathOf(to, BaseName(recordedPath));
  if (::rename(recordedPath.c_str(), target.c_str()) != 0) return Fail(fs::PathError("rename", recordedPath, errno));
  return Ok();
}

}  // namespace nolvo::triggers
