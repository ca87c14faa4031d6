// Every task the simulated service holds, with what was uploaded for it and how far its export went. A task's
// state is not stored while it runs its normal course: it is worked out from the simulated time since upload
// ("queued", then "running", then its end or the export offer), so no ticker is needed and tests move tasks on
// by advancing the clock. Export actions and the control interface pin a state, which then holds.
//
// All operations are thread-safe; they hand out copies (uploaded bytes are shared, never copied).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "outcome_markers.h"
#include "project_catalog.h"
#include "sim_clock.h"
#include "sim_id.h"

namespace nolvo::cloudsim {

struct UploadInfo {
  std::string fileName;  // the "task_name" tag, else "file_name", else empty
  std::vector<std::pair<std::string, std::string>> tags;  // decoded, in header order
  std::string tagsHeader;                                   // as received
  int workflowVersion = 0;
  std::uint64_t size = 0;
  std::string sha256;
  std::shared_ptr<const std::string> keptBytes;  // the upload, or its first bytes when it exceeded the limit
  bool contentComplete = true;                   // keptBytes holds the whole upload
  bool chunked = false;                          // sent with chunked transfer coding
  std::string contentType;                       // the request's Content-Type, empty when it had none
  std::string userAgent;
};

using ServedFile = std::shared_ptr<const std::string>;  // null: the download answers 404

struct ExportRecord {
  int starts = 0;
  std::string outcome;  // "", "completed" or "failed"
  std::string failureMessage;
  nlohmann::json documents = nlohmann::json::array();  // as last handed out
  std::vector<ServedFile> files;                       // what "/exports/<task>/<n>" serves
};

struct TaskSnapshot {
  SimId id;
  SimId collectionId;
  ProjectInfo project;
  std::string createdAt;  // RFC 3339, UTC
  TaskOutcome outcome = TaskOutcome::Normal;
  std::string state;
  std::string clientAction;
  UploadInfo upload;
  ExportRecord exportRecord;
};

struct TaskFilter {
  std::optional<std::string> state;
  std::optional<std::string> clientAction;
  std::optional<std::string> projectKey;
};

struct StepTiming {
  std::chrono::milliseconds queued{1000};
  std::chrono::milliseconds running{1000};
};

// A refused request against a task: the HTTP status and the message for the JSON body.
struct TaskActionError {
  int status = 409;
  std::string message;
};

struct ExportPlan {
  nlohmann::json documents = nlohmann::json::array();
  std::vector<ServedFile> files;
};
using ExportPlanner = std::function<ExportPlan(const TaskSnapshot&)>;

inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStartAction = "pending:start_client_action";
inline constexpr std::string_view kStateCompleteAction = "pending:complete_client_action";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateTimedOut = "timed-out";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kActionExport = "export";

class TaskStore {
 public:
  TaskStore(const SimClock& clock, StepTiming timing);

  TaskSnapshot Create(const ProjectInfo& project, UploadInfo upload, TaskOutcome outcome);
  // Tasks in upload order.
  std::vector<TaskSnapshot> List(const TaskFilter& filter) const;
  std::optional<TaskSnapshot> Get(const SimId& id) const;
  std::size_t Count() const;

  // Pins a task to a state (and client action) of the caller's choosing.
  std::optional<TaskSnapshot> ForceState(const SimId& id, std::string state, std::string clientAction);

  // The three export actions; each needs the task in the state that the service expects for it.
  std::expected<TaskSnapshot, TaskActionError> StartExport(const SimId& id, const ExportPlanner& planner);
  std::expected<TaskSnapshot, TaskActionError> CompleteExport(const SimId& id);
  std::expected<TaskSnapshot, TaskActionError> FailExport(const SimId& id, std::string message);

  // A file handed out by the last export start of the task.
  std::expected<std::shared_ptr<const std::string>, TaskActionError> ExportedFile(const SimId& id,
                                                                                  std::size_t index) const;

  void Clear();
  void SetTiming(StepTiming timing);
  StepTiming Timing() const;

 private:
  struct Record {
    TaskSnapshot data;  // state and clientAction are filled in on the way out
    SimClock::TimePoint uploadedAt;
    std::optional<std::pair<std::string, std::string>> pinnedState;
  };

  std::pair<std::string, std::string> StateOf(const Record& record) const;
  TaskSnapshot Snapshot(const Record& record) const;
  Record* FindLocked(const SimId& id);
  const Record* FindLocked(const SimId& id) const;

  const SimClock& clock_;
  mutable std::mutex mutex_;
  StepTiming timing_;
  std::vector<Record> records_;
  std::map<SimId, std::size_t> index_;
};

}  // namespace nolvo::cloudsim
