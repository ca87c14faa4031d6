// How a task ends is decided when it is uploaded: a file name that contains a marker text (compared without
// regard to case) gets that marker's outcome, every other file the normal course of its project.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolvo::cloudsim {

enum class TaskOutcome {
  Normal,        // completed, or offered for export when the project has a file-system exporter
  Failed,        // ends "failed" after running
  TimedOut,      // ends "timed-out" after running
  Cancelled,     // ends "cancelled" after running
  Rejected,      // refused at upload with a 422
  BrokenExport,  // offered for export like a normal task, but its downloadable files answer 404
};

struct OutcomeMarker {
  std::string text;  // lower case
  TaskOutcome outcome;
};

// "normal", "failed", "timed-out", "cancelled", "rejected", "bad-export".
std::string_view OutcomeName(TaskOutcome outcome);
std::optional<TaskOutcome> OutcomeFromName(std::string_view name);

// "reject", "fail", "timeout", "cancel", "badexport", checked in this order.
std::vector<OutcomeMarker> DefaultMarkers();

// The outcome of the first marker whose text the file name contains; Normal when none does.
TaskOutcome OutcomeForFile(const std::vector<OutcomeMarker>& markers, std::string_view fileName);

}  // namespace nolvo::cloudsim
