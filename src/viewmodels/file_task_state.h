// The flat record that the file status screen shows for one tracked input file: the stored task state joined
// with its trigger's names, with a readable description of the state, two flags for colouring and filtering and
// the state's stage. What a state means is domain/task_state.h's to say.
#pragma once

#include <string>
#include <string_view>

#include "domain/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace nolvo::viewmodels {

struct FileTaskState {
  std::string File;
  std::string Path;
  // PathBytesFor(Path): set only for a path whose text cannot name it ("pathBytes", left out when empty).
  std::string PathBytes;
  std::string ProjectName;
  std::string TriggerName;
  bool HasTask = false;
  std::string TaskId;
  Time TaskCreatedAt;
  std::string TaskState;
  bool TaskStateIsError = false;
  bool TaskStateIsCompleted = false;
  // The record's stage as domain::StageName names it, for the interface to decide by (TaskState is for reading).
  std::string Stage;
};

void to_json(domain::Json& j, const FileTaskState& v);
// Appends the text domain::JsonText gives for the JSON form, without building it (the status screen asks for
// every tracked file every ten seconds).
void AppendJsonText(std::string& out, const FileTaskState& v);

// "Pending", "Waiting for export", "Completing <action>", "Error (canceled)", ... and "Unknown" for anything
// not known. Comparisons are exact and case-sensitive.
std::string getUserFriendlyStateDescription(std::string_view taskState, std::string_view clientAction);

// Where the factory looks a record's trigger up (the trigger service).
class TriggerGetter {
 public:
  virtual ~TriggerGetter() = default;
  virtual Result<domain::Trigger> GetTrigger(const Context& ctx, const domain::TriggerId& id) = 0;
};

class FileTaskStateFactory {
 public:
  explicit FileTaskStateFactory(TriggerGetter& triggers) : triggers_(triggers) {}

  // The trigger lookup's error is returned unchanged.
  Result<FileTaskState> Create(const Context& ctx, const domain::FileTaskState& record) const;

 private:
  TriggerGetter& triggers_;
};

}  // namespace nolvo::viewmodels
