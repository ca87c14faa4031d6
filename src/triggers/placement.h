// Where a record's file belongs in its trigger folder, and the move that brings it there. The status monitor (a
// task has ended), the agent's start (files left in "processing") and the layout migration (a folder of the older
// layout) all ask this one place, so that they agree on where a file is now, where its state puts it, and when it
// stays: a file that lies in the folder of its place already is never moved, so it never gets a free name beside
// itself. What a state means is decided in domain/task_state.h, the folder's names and moves in trigger_folder.h.
// Stateless; any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/records.h"
#include "triggers/trigger_folder.h"
#include "util/error.h"

namespace nolvo::triggers {

// How a state places a file.
enum class FilingRule {
  // As the agent files its files: a file under way in "processing", a finished one in the folder of its outcome,
  // any other (pending, a state the agent does not know, no record at all) at the top. A missing subfolder is
  // made on the way.
  Agent,
  // Bringing a folder of the older layout up to date: the same, except that pending, completed and unknown files
  // stay where they were found. The subfolders were made just before; one that is missing is not made here (the
  // folder may be a bare mount point), and the move fails.
  OlderLayout,
};

// Where a file belongs whose record (or task) is in `state` under `rule`; none when it stays wherever it is.
std::optional<Place> PlaceFor(std::string_view state, FilingRule rule);

class Placement {
 public:
  // The file of `record`, a file of `folder`, placed by `state` (the record's own, or the new state of its task).
  // The file is where Find says, when it is there; otherwise the recorded path names it (a file that is gone is
  // reported under the path its record gives).
  static Placement Of(const TriggerFolder& folder, const domain::FileTaskState& record, std::string_view state,
                      FilingRule rule);
  // The file at `path` in `folder`, placed by `state`.
  static Placement At(const TriggerFolder& folder, std::string path, std::string_view state, FilingRule rule);

  // Where the file is now.
  const std::string& From() const { return from_; }
  // Where it goes; none when it stays where it is: the rule gives it no place, or it lies in the folder of its
  // place already.
  std::optional<Place> To() const { return to_; }

  // Brings the file to To() (never replacing a file there: it takes the next free name) and returns its path
  // after the move; none when it stays.
  Result<std::optional<std::string>> Bring() const;

 private:
  Placement(const TriggerFolder& folder, std::string from, std::optional<Place> to, FilingRule rule)
      : folder_(folder), from_(std::move(from)), to_(to), rule_(rule) {}

  TriggerFolder folder_;
  std::string from_;
  std::optional<Place> to_;
  FilingRule rule_;
};

}  // namespace nolvo::triggers
