/*
 * Translates outcomes to and from their names and picks a task's outcome from its file name. Both
 * name lookups search the same table, so they stay each other's inverse for its entries.
 */
#include "outcome_markers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace nolvo::cloudsim {
namespace {

constexpr std::array<std::pair<TaskOutcome, std::string_view>, 6> kNames{{
    {TaskOutcome::Normal, "normal"},
    {TaskOutcome::Failed, "failed"},
    {TaskOutcome::TimedOut, "timed-out"},
    {TaskOutcome::Cancelled, "cancelled"},
    {TaskOutcome::Rejected, "rejected"},
    {TaskOutcome::BrokenExport, "bad-export"},
}};

// tolower needs a value representable as unsigned char; a plain char may be negative for non-ASCII
// bytes.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::string_view OutcomeName(TaskOutcome outcome) {
  for (const auto& [value, name] : kNames) {
    if (value == outcome) return name;
  }
  return "normal";
}

std::optional<TaskOutcome> OutcomeFromName(std::string_view name) {
  for (const auto& [value, text] : kNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

std::vector<OutcomeMarker> DefaultMarkers() {
  return {{"reject", TaskOutcome::Rejected},
          {"fail", TaskOutcome::Failed},
          {"timeout", TaskOutcome::TimedOut},
          {"cancel", TaskOutcome::Cancelled},
          {"badexport", TaskOutcome::BrokenExport}};
}

TaskOutcome OutcomeForFile(const std::vector<OutcomeMarker>& markers, std::string_view fileName) {
  const std::string name = Lower(fileName);
  for (const OutcomeMarker& marker : markers) {
    // An empty text would be found in every name, so it is skipped. The first match wins: with the
    // default markers, "Fail_timeout.pdf" ends as Failed.
    if (!marker.text.empty() && name.find(Lower(marker.text)) != std::string::npos) return marker.outcome;
  }
  return TaskOutcome::Normal;
}

}  // namespace nolvo::cloudsim
