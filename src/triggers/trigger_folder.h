// The layout of a watched folder and the life of a file in it. New files arrive at the top; a file whose task
// is under way sits in "processing"; a file whose task ended sits in the folder of its outcome ("completed",
// "failed", "canceled", "timed-out"). A file keeps its name throughout. This is the only place that knows the
// subfolder names, builds their paths or moves a file between them; it also says which stored task state puts
// a file where (the stored texts are the service's own and stay as they are).
// Stateless apart from the folder's path: any thread may call it; two threads moving the same file race as the
// file system decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/records.h"
#include "logging/logger.h"
#include "util/error.h"

namespace nolvo::triggers {

// Where a file is within its trigger folder.
enum class Place { Top, Processing, Completed, Failed, Canceled, TimedOut };

// The subfolder's name ("" for the top).
std::string_view SubfolderName(Place place);

// A stored task state read as one of the stages that decide a file's place.
enum class TaskStage {
  Pending,     // "pending": found, not uploaded yet
  InProgress,  // "running", "queued", "not-started", "pending:start_client_action", "pending:complete_client_action"
  Completed,   // "completed"
  Failed,      // "failed"
  Cancelled,   // "cancelled"
  TimedOut,    // "timed-out"
  Unknown,     // anything else
};

TaskStage StageOf(std::string_view storedState);
// The final stages (completed, failed, cancelled, timed out).
bool IsFinal(TaskStage stage);
// The outcome folder of a final stage; nothing otherwise.
std::optional<Place> OutcomePlace(TaskStage stage);
// Where a file recorded in `stage` belongs under the current layout: "processing" while the task is under way,
// the outcome folder of a failed, cancelled or timed-out task; nothing for pending and completed files, which
// stay where they were recorded.
std::optional<Place> RecordedPlace(TaskStage stage);

class TriggerFolder {
 public:
  explicit TriggerFolder(std::string root) : root_(std::move(root)) {}
  // The trigger folder of a file found at its top (the folder that holds `filePath`).
  static TriggerFolder Holding(std::string_view filePath);

  const std::string& Root() const { return root_; }
  // The folder of `place` (the root for the top).
  std::string PathOf(Place place) const;
  // Where a file named `name` is when it is in `place`.
  std::string PathOf(Place place, std::string_view name) const;

  // Creates the five subfolders that are missing (one level, 0755), in the order "processing", "timed-out",
  // "failed", "canceled", "completed"; returns whether it created any. `trigger` names the trigger in the log.
  Result<bool> CreateSubfolders(const logging::Logger& logger, std::string_view trigger) const;

  // Moves the file named `name` from `from` into `to`, creating the folder of `to` (and missing parents, 0755)
  // when needed and copying when the two lie on different file systems; returns the folder of `to`.
  Result<std::string> Move(std::string_view name, Place from, Place to) const;

  // Moves a file recorded under the older layout (at `recordedPath`, wherever that is) into `to` by one rename;
  // the subfolder must exist already.
  Status Adopt(const std::string& recordedPath, Place to) const;

 private:
  std::string root_;
};

}  // namespace nolvo::triggers
