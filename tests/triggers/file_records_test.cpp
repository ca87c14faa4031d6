#include "triggers/file_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nolvo::triggers {
namespace {

struct JointCase {
  const char* name;
  std::size_t items;
  bool tryTogether;
  bool togetherWorks;
  std::vector<std::size_t> failAlone;  // the items whose own write fails
  bool triedTogether;
  std::vector<std::size_t> writtenAlone;
  std::vector<bool> outcomes;
};

// The one path by which records are written together: a joint write that worked is not written again item by
// item, one that failed (or was not tried) is, and every item's outcome is reported once, in order.
TEST(WriteJointlyTest, TogetherWhenItWorksElseEachAlone) {
  const JointCase cases[] = {
      {"nothing to write", 0, true, true, {}, false, {}, {}},
      {"together", 3, true, true, {}, true, {}, {true, true, true}},
      {"together failed", 3, true, false, {1}, true, {0, 1, 2}, {true, false, true}},
      {"not tried", 2, false, true, {0}, false, {0, 1}, {false, true}},
      {"one item, together", 1, true, true, {}, true, {}, {true}},
  };
  for (const JointCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool triedTogether = false;
    std::vector<std::size_t> writtenAlone;
    std::vector<bool> outcomes;
    WriteJointly(
        c.items, c.tryTogether,
        [&]() -> Status {
          triedTogether = true;
          if (!c.togetherWorks) return Fail("database is locked");
          return Ok();
        },
        [&](std::size_t i) -> Status {
          writtenAlone.push_back(i);
          if (std::find(c.failAlone.begin(), c.failAlone.end(), i) != c.failAlone.end()) return Fail("disk full");
          return Ok();
        },
        [&](std::size_t i, const Status& written) {
          EXPECT_EQ(i, outcomes.size());
          outcomes.push_back(written.has_value());
        });
    EXPECT_EQ(triedTogether, c.triedTogether);
    EXPECT_EQ(writtenAlone, c.writtenAlone);
    EXPECT_EQ(outcomes, c.outcomes);
  }
}

}  // namespace
}  // namespace nolvo::triggers
