// What a task state means to the agent. The states are the service's own texts, stored in a file's record as
// the service sent them; everything the agent concludes from one (the stage of the file's life, the folder its
// outcome is filed into, whether it is final, an error or completed, whether the record has a task) is decided
// here and nowhere else: the trigger loops, the store's queries, the layout migration and the status screen all
// ask this module. Stateless; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace nolvo::domain {

// Task states as the service and the agent write them.
namespace TaskState {
inline constexpr std::string_view Pending = "pending";
inline constexpr std::string_view Running = "running";
inline constexpr std::string_view Queued = "queued";
inline constexpr std::string_view NotStarted = "not-started";
inline constexpr std::string_view PendingStartClientAction = "pending:start_client_action";
inline constexpr std::string_view PendingCompleteClientAction = "pending:complete_client_action";
inline constexpr std::string_view Completed = "completed";
inline constexpr std::string_view Failed = "failed";
inline constexpr std::string_view TimedOut = "timed-out";
inline constexpr std::string_view Cancelled = "cancelled";
inline constexpr std::string_view Unknown = "unknown";
}  // namespace TaskState

// Where a file is within its trigger folder: at the top, in "processing" or in the folder of its outcome.
enum class Place { Top, Processing, Completed, Failed, Canceled, TimedOut };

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

namespace task_state_detail {

struct Known {
  std::string_view state;
  TaskStage stage;
};

// Every state the agent knows, each with its stage. The final ones come in the order in which the condition of
// agent.db's index of unfinished records names them, which the store's queries must repeat to the letter.
inline constexpr std::array<Known, 10> kKnown = {{
    {TaskState::Pending, TaskStage::Pending},
    {TaskState::Running, TaskStage::InProgress},
    {TaskState::Queued, TaskStage::InProgress},
    {TaskState::NotStarted, TaskStage::InProgress},
    {TaskState::PendingStartClientAction, TaskStage::InProgress},
    {TaskState::PendingCompleteClientAction, TaskStage::InProgress},
    {TaskState::Completed, TaskStage::Completed},
    {TaskState::Failed, TaskStage::Failed},
    {TaskState::TimedOut, TaskStage::TimedOut},
    {TaskState::Cancelled, TaskStage::Cancelled},
}};

}  // namespace task_state_detail

constexpr TaskStage StageOf(std::string_view storedState) {
  for (const auto& known : task_state_detail::kKnown) {
    if (known.state == storedState) return known.stage;
  }
  return TaskStage::Unknown;
}

// The outcome folder of a final stage; nothing otherwise.
constexpr std::optional<Place> OutcomePlace(TaskStage stage) {
  switch (stage) {
    case TaskStage::Completed: return Place::Completed;
    case TaskStage::Failed: return Place::Failed;
    case TaskStage::Cancelled: return Place::Canceled;
    case TaskStage::TimedOut: return Place::TimedOut;
    default: return std::nullopt;
  }
}

// The final stages (completed, failed, cancelled, timed out): the task will not change any more.
constexpr bool IsFinal(TaskStage stage) { return OutcomePlace(stage).has_value(); }

// Where a file recorded in `stage` belongs in a trigger folder: "processing" while the task is under way, the
// outcome folder of a failed, cancelled or timed-out task; nothing for pending and completed files, which stay
// where they were recorded.
constexpr std::optional<Place> RecordedPlace(TaskStage stage) {
  if (stage == TaskStage::InProgress) return Place::Processing;
  if (stage == TaskStage::Completed) return std::nullopt;
  return OutcomePlace(stage);
}

// "completed", "failed", "timed-out", "cancelled".
constexpr bool IsFinalTaskState(std::string_view state) { return IsFinal(StageOf(state)); }

// A record waiting for its upload.
constexpr bool IsPendingTaskState(std::string_view state) { return StageOf(state) == TaskStage::Pending; }

// A task that ended without its result: failed, timed out or cancelled.
constexpr bool IsErrorTaskState(std::string_view state) {
  const TaskStage stage = StageOf(state);
  return IsFinal(stage) && stage != TaskStage::Completed;
}

constexpr bool IsCompletedTaskState(std::string_view state) { return StageOf(state) == TaskStage::Completed; }

// Whether a record in this state names a task of the service: every state but "pending" and the literal
// "unknown" (a state the service sends that the agent does not know still came with its task).
constexpr bool HasTask(std::string_view state) { return state != TaskState::Pending && state != TaskState::Unknown; }

// The states whose meaning depends on the task's client action (which one the task waits for or completes).
constexpr bool CarriesClientAction(std::string_view state) {
  return state == TaskState::PendingStartClientAction || state == TaskState::PendingCompleteClientAction;
}

// The stage as the interface names it: "pending", "not-started", "in-progress", "completed", "failed",
// "cancelled", "timed-out" or "unknown". A task the service has not begun ("not-started") is named apart from
// the other tasks under way: like a pending one, it has no start to show.
constexpr std::string_view StageName(std::string_view state) {
  switch (StageOf(state)) {
    case TaskStage::Pending: return "pending";
    case TaskStage::InProgress: return state == TaskState::NotStarted ? "not-started" : "in-progress";
    case TaskStage::Completed: return "completed";
    case TaskStage::Failed: return "failed";
    case TaskStage::Cancelled: return "cancelled";
    case TaskStage::TimedOut: return "timed-out";
    case TaskStage::Unknown: return "unknown";
  }
  return "unknown";
}

namespace task_state_detail {

template <typename Keep>
constexpr std::size_t CountKnown(Keep keep) {
  std::size_t n = 0;
  for (const auto& known : kKnown) n += keep(known.stage) ? 1 : 0;
  return n;
}

template <std::size_t N, typename Keep>
constexpr std::array<std::string_view, N> SelectKnown(Keep keep) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  for (const auto& known : kKnown) {
    if (keep(known.stage)) out[i++] = known.state;
  }
  return out;
}

constexpr bool FinalStage(TaskStage stage) { return IsFinal(stage); }
constexpr bool StaysWhereRecorded(TaskStage stage) { return !RecordedPlace(stage).has_value(); }

}  // namespace task_state_detail

// The final states: "completed", "failed", "timed-out", "cancelled", in this order.
inline constexpr auto kFinalTaskStates = task_state_detail::SelectKnown<task_state_detail::CountKnown(
    task_state_detail::FinalStage)>(task_state_detail::FinalStage);

// The states whose files stay where they were recorded when the layout of a trigger folder is brought up to
// date ("pending", "completed"); the files of all other records are filed into their place.
inline constexpr auto kUnfiledTaskStates = task_state_detail::SelectKnown<task_state_detail::CountKnown(
    task_state_detail::StaysWhereRecorded)>(task_state_detail::StaysWhereRecorded);

}  // namespace nolvo::domain
