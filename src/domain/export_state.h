// What an export record's state means. Once the agent has asked the service to start the export of a task, the
// service holds the task until it hears the export's outcome, and only this agent can give it; so every export
// the agent starts has one record in the export journal from before its start is sent until the service has
// taken its report, and the record's state says what is due next: the start, the files, the report of success or
// of failure, or nothing (final). The journal's queries and the export runner ask this module; nothing else says
// what a state means. Stateless; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace nolvo::domain {

// Export states as the journal stores them.
namespace ExportState {
// The start is sent or about to be sent, and its answer is not recorded yet.
inline constexpr std::string_view Starting = "starting";
// The service's start answer is recorded; the files are written from it.
inline constexpr std::string_view Writing = "writing";
// The files could not be written for a fault of the local disk (full, read-only, no permission); they are
// written again every cycle, and the service is not told.
inline constexpr std::string_view WaitingForDisk = "waiting-for-disk";
// The files are written; the service is told that the export completed.
inline constexpr std::string_view Completing = "completing";
// The export failed for what the service sent (or could not be started any more); the service is told so.
inline constexpr std::string_view Failing = "failing";
// Final: the service took the completion.
inline constexpr std::string_view Completed = "completed";
// Final: the service took the failure.
inline constexpr std::string_view Failed = "failed";
// Final: nothing more can be said to the service (it refused the start of an export it never began, or refused
// a report for good).
inline constexpr std::string_view Dropped = "dropped";
}  // namespace ExportState

// What an export record waits for.
enum class ExportDue {
  Start,     // send the start
  Files,     // write the files
  Complete,  // report success
  Fail,      // report failure
  Nothing,   // final
};

namespace export_state_detail {

struct Known {
  std::string_view state;
  ExportDue due;
  bool waitingForDisk;
};

inline constexpr std::array<Known, 8> kKnown = {{
    {ExportState::Starting, ExportDue::Start, false},
    {ExportState::Writing, ExportDue::Files, false},
    {ExportState::WaitingForDisk, ExportDue::Files, true},
    {ExportState::Completing, ExportDue::Complete, false},
    {ExportState::Failing, ExportDue::Fail, false},
    {ExportState::Completed, ExportDue::Nothing, false},
    {ExportState::Failed, ExportDue::Nothing, false},
    {ExportState::Dropped, ExportDue::Nothing, false},
}};

constexpr std::optional<Known> Find(std::string_view state) {
  for (const auto& known : kKnown) {
    if (known.state == state) return known;
  }
  return std::nullopt;
}

}  // namespace export_state_detail

// What is due for a record in `state`. A state this program does not know (a newer release wrote it) is left
// alone, as if final.
constexpr ExportDue DueOf(std::string_view state) {
  const auto known = export_state_detail::Find(state);
  return known ? known->due : ExportDue::Nothing;
}

// A record the service has taken the last word of: nothing is due.
constexpr bool IsFinalExportState(std::string_view state) { return DueOf(state) == ExportDue::Nothing; }

// The files are due because the local disk would not take them.
constexpr bool IsWaitingForDisk(std::string_view state) {
  const auto known = export_state_detail::Find(state);
  return known && known->waitingForDisk;
}

namespace export_state_detail {

constexpr std::size_t CountUnfinished() {
  std::size_t n = 0;
  for (const auto& known : kKnown) n += known.due != ExportDue::Nothing ? 1 : 0;
  return n;
}

constexpr std::array<std::string_view, CountUnfinished()> SelectUnfinished() {
  std::array<std::string_view, CountUnfinished()> out{};
  std::size_t i = 0;
  for (const auto& known : kKnown) {
    if (known.due != ExportDue::Nothing) out[i++] = known.state;
  }
  return out;
}

}  // namespace export_state_detail

// The states of records with something due, in the order of the table above; the journal's query of unfinished
// records is made from them.
inline constexpr auto kUnfinishedExportStates = export_state_detail::SelectUnfinished();

}  // namespace nolvo::domain
