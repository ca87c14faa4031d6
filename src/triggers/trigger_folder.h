// The layout of a watched folder and the life of a file in it. New files arrive at the top; a file whose task
// is under way sits in "processing"; a file whose task ended sits in the folder of its outcome ("completed",
// "failed", "canceled", "timed-out"). A move never replaces a file: when the name is taken in the target folder
// the file gets the next free name in the usual desktop form ("hello (2).txt"), and the caller records the
// path the file really has, so a record always names the file's real place. This is the only place that knows
// the subfolder names, builds their paths or moves a file between them.
// Stateless apart from the folder's path: any thread may call it; a move that loses a race for a name to
// another mover takes the next free one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/records.h"
#include "domain/task_state.h"
#include "logging/logger.h"
#include "util/error.h"

namespace nolvo::triggers {

// What a stored task state means for a file's place is decided in domain/task_state.h; the folder names are
// decided here.
using domain::IsFinal;
using domain::OutcomePlace;
using domain::Place;
using domain::RecordedPlace;
using domain::StageOf;
using domain::TaskStage;

// The subfolder's name ("" for the top).
std::string_view SubfolderName(Place place);

// The scheduler group of the jobs that touch the folder (discovery, the lock and its refreshes, the filing of
// finished files): one run at a time, so a folder that hangs holds one worker. Paths that differ only by a
// trailing slash or "." parts name one group.
std::string FolderJobGroup(std::string_view folder);

class TriggerFolder {
 public:
  explicit TriggerFolder(std::string root) : root_(std::move(root)) {}
  // The trigger folder of a file found at its top (the folder that holds `filePath`).
  static TriggerFolder Holding(std::string_view filePath);
  // The trigger folder of a recorded file, wherever in the layout it lies: the folder above the subfolder when
  // the file's folder is named like one, the file's folder otherwise.
  static TriggerFolder Owning(std::string_view recordedPath);
  // The most numbered names FreeName tries ("stem (2).ext" up to "stem (kMaxNameNumber).ext").
  static constexpr unsigned kMaxNameNumber = 10000;
  // `name`, or the first of "stem (2).ext", "stem (3).ext", ... that no entry of `dir` carries. A numbered name
  // that would pass the 255 bytes a file name may have is shortened: its stem is cut at a UTF-8 character
  // boundary and the extension is kept. Only a failed look-up for "no such file" means a name is free; any other
  // failure (no permission on `dir`, ...) ends the search with that error, and so does finding no free name up to
  // kMaxNameNumber, so the search never runs without end.
  static Result<std::string> FreeName(const std::string& dir, std::string_view name);

  const std::string& Root() const { return root_; }
  // Whether the folder is there and is a folder (a link to a folder counts); false when it is missing, is
  // something else or cannot be examined.
  bool Present() const;
  // The folder of `place` (the root for the top).
  std::string PathOf(Place place) const;
  // Where a file named `name` is when it is in `place`.
  std::string PathOf(Place place, std::string_view name) const;

  // Creates the five subfolders that are missing (one level, 0755), in the order "processing", "timed-out",
  // "failed", "canceled", "completed"; returns whether it created any. One that another process makes between the
  // look and the creation (a second agent starting on the same folder) is no error. `trigger` names the trigger in
  // the log.
  Result<bool> CreateSubfolders(const logging::Logger& logger, std::string_view trigger) const;

  // Moves the file named `name` from `from` into `to`, creating the folder of `to` (and missing parents, 0755)
  // when needed and copying when the two lie on different file systems; never replaces a file there. Returns
  // the file's new path.
  Result<std::string> Move(std::string_view name, Place from, Place to) const;
  // The same for a file given by its path (anywhere in this folder).
  Result<std::string> MoveFile(const std::string& source, Place to) const;

  // Moves a file recorded under the older layout (at `recordedPath`, wherever that is) into `to` by one rename
  // under a free name; the subfolder must exist already. Returns the file's new path.
  Result<std::string> Adopt(const std::string& recordedPath, Place to) const;

  // Whether `path` names an entry at the top of this folder or directly in one of its subfolders: a file of this
  // folder, by the folder's own path and never by the names of the path's folders.
  bool Holds(std::string_view path) const;
  // Where the file of `record`, a file of this folder, is now: its recorded path, or for a record written by an
  // older version (which kept the path at the top while the file moved on) the same name in the subfolder of its
  // state.
  std::string Find(const domain::FileTaskState& record) const;

  // Sends the file of `record` (filed in one of the outcome folders, or anywhere in this folder) back to the top
  // under a free name, then lets `clearRecord` forget the record (given its recorded path), so that discovery
  // takes the file as a new one and a new task is made. Returns the file's path at the top. The record is
  // cleared after the move: a crash in between leaves a stale record of an empty path, never a filed file with
  // no way back.
  Result<std::string> SendBack(const domain::FileTaskState& record,
                               const std::function<Status(const std::string&)>& clearRecord) const;

 private:
  std::string root_;
};

}  // namespace nolvo::triggers
