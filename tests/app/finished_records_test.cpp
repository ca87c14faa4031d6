#include "app/finished_records.h"

#include <gtest/gtest.h>

namespace nolvo::app {
namespace {

domain::TriggerId Trigger(const char* id) {
  return domain::NewTriggerIdFrom("8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4", id).value();
}

const domain::TriggerId kOwn = Trigger("c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01");
const domain::TriggerId kOther = Trigger("c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c02");

struct GuardCase {
  const char* name;
  const char* file;
  const char* boundFolder;  // the folder of the record's own trigger; null: not bound
  bool guards;
};

class GuardsItsFileTest : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardsItsFileTest, OnlyARecordAtTheTopOfItsTriggersFolderGuards) {
  const GuardCase& c = GetParam();
  std::vector<domain::Trigger> triggers = {{.ID = kOther, .Folder = "/data/in"}};
  if (c.boundFolder) triggers.push_back({.ID = kOwn, .Folder = c.boundFolder});
  domain::FileTaskState record;
  record.File = c.file;
  record.TriggerId = kOwn;
  EXPECT_EQ(GuardsItsFile(record, triggers), c.guards);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardsItsFileTest,
    ::testing::Values(GuardCase{"AtTheTop", "/data/in/a.pdf", "/data/in", true},
                      GuardCase{"AtTheTopOfAFolderWrittenWithATrailingSlash", "/data/in/a.pdf", "/data/in/", true},
                      GuardCase{"Filed", "/data/in/completed/a.pdf", "/data/in", false},
                      GuardCase{"InProcessing", "/data/in/processing/a.pdf", "/data/in", false},
                      // A watched folder may itself be named like an outcome folder.
                      GuardCase{"AtTheTopOfAFolderNamedCompleted", "/data/completed/a.pdf", "/data/completed", true},
                      GuardCase{"DeeperThanTheTop", "/data/in/sub/a.pdf", "/data/in", false},
                      // Another trigger's folder is not its own, and nothing watches for a trigger not bound.
                      GuardCase{"InAnotherTriggersFolder", "/data/in/a.pdf", "/data/elsewhere", false},
                      GuardCase{"OfATriggerNoLongerBound", "/data/in/a.pdf", nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nolvo::app
