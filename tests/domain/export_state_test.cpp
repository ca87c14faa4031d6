#include "domain/export_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace nolvo::domain {
namespace {

// What each export state asks for next, side by side with what the journal's query of unfinished exports reads.
TEST(ExportStateTest, EveryStateSaysWhatIsDueNext) {
  struct Case {
    const char* state;
    ExportDue due;
    bool waitingForDisk;
  };
  const Case cases[] = {
      {"starting", ExportDue::Start, false},
      {"writing", ExportDue::Files, false},
      {"waiting-for-disk", ExportDue::Files, true},
      {"completing", ExportDue::Complete, false},
      {"failing", ExportDue::Fail, false},
      {"completed", ExportDue::Nothing, false},
      {"failed", ExportDue::Nothing, false},
      {"dropped", ExportDue::Nothing, false},
      // A state a newer release wrote is left alone rather than guessed at.
      {"uploading", ExportDue::Nothing, false},
      {"", ExportDue::Nothing, false},
  };
  std::vector<std::string_view> unfinished;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(DueOf(c.state), c.due);
    EXPECT_EQ(IsFinalExportState(c.state), c.due == ExportDue::Nothing);
    EXPECT_EQ(IsWaitingForDisk(c.state), c.waitingForDisk);
    if (c.due != ExportDue::Nothing) unfinished.emplace_back(c.state);
  }
  EXPECT_EQ(std::vector<std::string_view>(kUnfinishedExportStates.begin(), kUnfinishedExportStates.end()), unfinished);
}

}  // namespace
}  // namespace nolvo::domain
