#include "domain/task_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvo::domain {
namespace {

// Everything the rest of the agent reads from a state, side by side, so that the places that used to decide
// each of them on their own cannot drift apart again. Where the stage of a file's place is concerned, the
// trigger folder's tests hold the table.
struct MeaningCase {
  const char* state;
  bool final, error, completed, hasTask, clientAction;
  const char* stageName;
};

TEST(TaskStateTest, EveryStateMeansOneThing) {
  const MeaningCase cases[] = {
      {"pending", false, false, false, false, false, "pending"},
      {"running", false, false, false, true, false, "in-progress"},
      {"queued", false, false, false, true, false, "in-progress"},
      {"not-started", false, false, false, true, false, "not-started"},
      {"pending:start_client_action", false, false, false, true, true, "in-progress"},
      {"pending:complete_client_action", false, false, false, true, true, "in-progress"},
      {"completed", true, false, true, true, false, "completed"},
      {"failed", true, true, false, true, false, "failed"},
      {"timed-out", true, true, false, true, false, "timed-out"},
      {"cancelled", true, true, false, true, false, "cancelled"},
      // The literal "unknown" has no task; any other text the agent does not know came with one.
      {"unknown", false, false, false, false, false, "unknown"},
      {"canceled", false, false, false, true, false, "unknown"},
      {"Completed", false, false, false, true, false, "unknown"},
      {"", false, false, false, true, false, "unknown"},
  };
  for (const MeaningCase& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(IsFinalTaskState(c.state), c.final);
    EXPECT_EQ(IsErrorTaskState(c.state), c.error);
    EXPECT_EQ(IsCompletedTaskState(c.state), c.completed);
    EXPECT_EQ(HasTask(c.state), c.hasTask);
    EXPECT_EQ(CarriesClientAction(c.state), c.clientAction);
    EXPECT_EQ(StageName(c.state), c.stageName);
    EXPECT_EQ(IsPendingTaskState(c.state), std::string(c.state) == "pending");
  }
}

// The store's queries and agent.db's index are written from these lists; their order is part of the index's
// text, which databases keep.
TEST(TaskStateTest, TheListsTheQueriesAreWrittenFrom) {
  EXPECT_EQ(std::vector<std::string_view>(kFinalTaskStates.begin(), kFinalTaskStates.end()),
            (std::vector<std::string_view>{"completed", "failed", "timed-out", "cancelled"}));
  EXPECT_EQ(std::vector<std::string_view>(kUnfiledTaskStates.begin(), kUnfiledTaskStates.end()),
            (std::vector<std::string_view>{"pending", "completed"}));
}

}  // namespace
}  // namespace nolvo::domain
