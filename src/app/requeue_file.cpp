#include "app/requeue_file.h"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "fs/directory.h"
#include "fs/move_file.h"
#include "triggers/trigger_folder.h"
#include "util/path.h"

namespace nolvo::app {

namespace {

std::string FolderOf(std::string_view filePath) { return triggers::TriggerFolder::Holding(filePath).Root(); }

// Where the file may lie, most likely first: the outcome folder of its state, "processing", the other outcome
// folders, and the top of the watched folder (a file that never got a task).
std::vector<std::string> candidateLocations(const domain::FileTaskState& record) {
  const std::string folder = FolderOf(record.File);
  const std::string name = BaseName(record.File);
  std::vector<std::string> places;
  if (auto outcome = triggers::OutcomePlace(triggers::StageOf(record.TaskState))) {
    places.push_back(JoinPath(folder, triggers::SubfolderName(*outcome)));
  }
  using triggers::Place;
  constexpr std::array kSubfolders = {Place::Processing, Place::Failed, Place::Completed, Place::Canceled,
                                      Place::TimedOut};
  for (Place sub : kSubfolders) {
    std::string place = JoinPath(folder, triggers::SubfolderName(sub));
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(std::move(place));
  }
  std::vector<std::string> paths;
  for (const std::string& place : places) paths.push_back(JoinPath(place, name));
  paths.push_back(record.File);
  return paths;
}

// "name (n).ext" for n = 1, 2, ...
std::string numberedName(std::string_view name, int n) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

// A path at the top of the watched folder that holds no file and no other file's record, so that the new task's
// record neither replaces another file nor picks up an old history.
Result<std::string> freeTopLevelPath(persistence::FileTaskStateStore& store, const std::string& trackedPath) {
  const std::string folder = FolderOf(trackedPath);
  const std::string name = BaseName(trackedPath);
  for (int n = 0; n < 10000; ++n) {
    const std::string candidate = n == 0 ? trackedPath : JoinPath(folder, numberedName(name, n));
    auto exists = fs::DirectoryOrFileExists(candidate);
    if (!exists) return Wrapf(exists.error(), "could not look for '{}'", candidate);
    if (*exists) continue;
    if (candidate != trackedPath) {
      auto other = store.Get(candidate);
      if (other) continue;
      if (!Is(other.error(), persistence::ErrFileTaskStateNotFound)) return Fail(other.error());
    }
    return candidate;
  }
  return Fail("no free name for '{}' in its watched folder", trackedPath);
}

}  // namespace

Result<std::string> RequeueTrackedFile(persistence::FileTaskStateStore& store, const std::string& trackedPath) {
  auto record = store.Get(trackedPath);
  if (!record) {
    if (Is(record.error(), persistence::ErrFileTaskStateNotFound)) return Fail("file '{}' is not tracked", trackedPath);
    return Wrapf(record.error(), "could not read the state of file '{}'", trackedPath);
  }

  std::optional<std::string> current;
  for (const std::string& place : candidateLocations(*record)) {
    auto exists = fs::DirectoryOrFileExists(place);
    if (!exists) return Wrapf(exists.error(), "could not look for file '{}'", place);
    if (*exists) {
      current = place;
      break;
    }
  }
  if (!current) return Fail("file '{}' is no longer in its watched folder or its subfolders", trackedPath);

  std::string target = *current;
  if (*current != trackedPath) {
    auto free = freeTopLevelPath(store, trackedPath);
    if (!free) return Fail(free.error());
    target = std::move(*free);
    if (auto moved = fs::MoveFile(*current, target); !moved) {
      return Wrapf(moved.error(), "could not move file '{}' back to '{}'", *current, target);
    }
  }
  if (auto deleted = store.Delete(trackedPath); !deleted) {
    return Wrapf(deleted.error(), "could not clear the state of file '{}'", trackedPath);
  }
  return target;
}

}  // namespace nolvo::app
