// The rows of agent.db's tables as the stores read and write them: one field per column, in column order.
// Text columns are always written as text (an empty field as the empty text, never NULL).
#pragma once

#include <string>

#include "util/time.h"

namespace nolvo::persistence::models {

// Table "files_state".
struct FileTaskState {
  std::string File;  // primary key
  std::string ProjectId;
  std::string TriggerId;
  std::string TaskId;
  Time TaskCreatedAt;
  std::string TaskState;
  std::string TaskClientAction;
  Time TaskStateUpdateTime;
};

}  // namespace nolvo::persistence::models
