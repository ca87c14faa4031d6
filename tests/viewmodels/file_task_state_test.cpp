/*
 * Checks how a stored file task record becomes the view model shown to the user. The factory looks
 * up the record's trigger through TriggerGetter, here an in-memory fake, and combines its names
 * with the file, the task and a readable state. The flags come from the raw state, not from the
 * description. The JSON form is checked twice: against a literal text, and by comparing the
 * directly appended text with the dumped tree.
 */
#include "viewmodels/file_task_state.h"

#include <gtest/gtest.h>

#include <map>

#include "domain/json_text.h"

namespace nolvo::viewmodels {
namespace {

TEST(StateDescriptionTest, Table) {
  struct Case {
    const char* state;
    const char* action;
    const char* description;
  };
  // Matching is exact and case-sensitive: "cancelled" is the known state, while "canceled" and
  // "Completed" fall through to "Unknown". The action matters only for the two client action
  // states; plain "pending" ignores it. An action without wording of its own is appended as it
  // stands, so "Export" gives "Waiting for Export" and an empty one leaves a trailing space.
  const Case cases[] = {
      {"pending", "export", "Pending"},
      {"queued", "", "Queued"},
      {"running", "", "Processing"},
      {"not-started", "", "Not started"},
      {"pending:start_client_action", "validation", "Waiting for validation"},
      {"pending:start_client_action", "export", "Waiting for export"},
      {"pending:start_client_action", "upload-file-content", "Waiting for file upload"},
      {"pending:start_client_action", "review", "Waiting for review"},
      {"pending:start_client_action", "", "Waiting for "},
      {"pending:start_client_action", "Export", "Waiting for Export"},
      {"pending:complete_client_action", "validation", "Being validated"},
      {"pending:complete_client_action", "export", "Exporting"},
      {"pending:complete_client_action", "upload-file-content", "Uploading file"},
      {"pending:complete_client_action", "review", "Completing review"},
      {"completed", "", "Completed"},
      {"failed", "", "Error (failed)"},
      {"timed-out", "", "Error (timed-out)"},
      {"cancelled", "", "Error (canceled)"},
      {"canceled", "", "Unknown"},
      {"Completed", "", "Unknown"},
      {"unknown", "", "Unknown"},
      {"", "", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getUserFriendlyStateDescription(c.state, c.action), c.description) << c.state << " / " << c.action;
  }
}

class FakeTriggers : public TriggerGetter {
 public:
  Result<domain::Trigger> GetTrigger(const Context&, const domain::TriggerId& id) override {
    // Counted before the lookup, so failed lookups count too.
    ++calls;
    auto it = triggers.find(id);
    if (it == triggers.end()) return Fail("Trigger not found");
    return it->second;
  }
  std::map<domain::TriggerId, domain::Trigger> triggers;
  int calls = 0;
};

class FileTaskStateFactoryTest : public ::testing::Test {
 protected:
  // Sets up one known trigger and a record that refers to it; tests change `record` or `fake`
  // before they create the view model.
  FileTaskStateFactoryTest() {
    id.TriggerId.Uuid[15] = 7;
    fake.triggers[id] = domain::Trigger{id, "Invoices", "Accounting", true, "/in", domain::StatusType::Running};
    record.File = "/in/scan 1.pdf";
    record.TriggerId = id;
    // A non-zero first byte makes the ID's text recognisable: 0xff followed by zeros starts with
    // "_w" in the URL-safe base64 form expected in the JSON test.
    record.TaskId.Uuid[0] = 0xff;
    record.TaskCreatedAt = Time::FromCivil(2024, 5, 1, 10, 0, 0, 0, 7200);
  }

  // Writes the state into the shared `record`, so each call overwrites the previous one, while
  // changes made to other fields of the record carry over.
  FileTaskState Make(const char* state, const char* action = "") {
    record.TaskState = state;
    record.TaskClientAction = action;
    auto vm = factory.Create(Context::Background(), record);
    EXPECT_TRUE(vm.has_value());
    // On failure the check above has already reported it, and the default value lets the test go
    // on without reading a missing one.
    return vm.value_or(FileTaskState{});
  }

  domain::TriggerId id;
  FakeTriggers fake;
  // Declared after `fake` because members are built in order and the factory is given `fake` on
  // construction.
  FileTaskStateFactory factory{fake};
  domain::FileTaskState record;
};

TEST_F(FileTaskStateFactoryTest, PendingRecordHasNoTask) {
  const FileTaskState vm = Make("pending");
  EXPECT_EQ(vm.File, "scan 1.pdf");
  EXPECT_EQ(vm.Path, "/in/scan 1.pdf");
  EXPECT_EQ(vm.ProjectName, "Accounting");
  EXPECT_EQ(vm.TriggerName, "Invoices");
  EXPECT_FALSE(vm.HasTask);
  EXPECT_EQ(vm.TaskId, "");
  EXPECT_EQ(vm.TaskState, "Pending");
  EXPECT_FALSE(vm.TaskStateIsError);
  EXPECT_FALSE(vm.TaskStateIsCompleted);
  // Creating one view model costs exactly one trigger lookup.
  EXPECT_EQ(fake.calls, 1);
}

TEST_F(FileTaskStateFactoryTest, FlagsFollowTheRawState) {
  struct Case {
    const char* state;
    bool hasTask, isError, isCompleted;
  };
  // Of these states only "unknown" means no task, as "pending" does in the test above. The
  // misspelt "canceled" still has a task but is not an error, although its description is
  // "Unknown".
  const Case cases[] = {
      {"unknown", false, false, false},   {"running", true, false, false},  {"queued", true, false, false},
      {"not-started", true, false, false}, {"completed", true, false, true}, {"failed", true, true, false},
      {"timed-out", true, true, false},   {"cancelled", true, true, false}, {"canceled", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const FileTaskState vm = Make(c.state);
    EXPECT_EQ(vm.HasTask, c.hasTask);
    EXPECT_EQ(vm.TaskId, c.hasTask ? record.TaskId.String() : "");
    EXPECT_EQ(vm.TaskStateIsError, c.isError);
    EXPECT_EQ(vm.TaskStateIsCompleted, c.isCompleted);
  }
}

TEST_F(FileTaskStateFactoryTest, JsonMembersInOrderWithTheirOwnNames) {
  const FileTaskState vm = Make("pending:start_client_action", "upload-file-content");
  // Comparing the whole dump fixes the member order as well as the names. The creation time keeps
  // its own +02:00 offset instead of being turned into UTC.
  EXPECT_EQ(domain::Json(vm).dump(),
            R"({"file":"scan 1.pdf","path":"/in/scan 1.pdf","projectName":"Accounting","triggerName":"Invoices",)"
            R"("hasTask":true,"taskId":"_wAAAAAAAAAAAAAAAAAAAA","taskCreatedAt":"2024-05-01T10:00:00+02:00",)"
            R"("taskState":"Waiting for file upload","isError":false,"isCompleted":false,"stage":"in-progress"})");
}

// The bridge writes the list text record by record; it must be the tree's text, odd names included.
TEST_F(FileTaskStateFactoryTest, WrittenTextMatchesTheTreeForm) {
  // Covers quotes, a backslash, a tab, control bytes, a lone Latin-1 byte, a UTF-8 sequence cut
  // after two of its three bytes, and valid UTF-8.
  const std::string names[] = {"/in/scan 1.pdf", "/in/\"quoted\"\\back\tslash.pdf", "/in/Ol\xE9 latin-1.pdf",
                               "/in/cut \xE2\x82", "/in/caf\xC3\xA9.pdf", "/in/ctl \x01\x7f.pdf"};
  const char* states[] = {"pending", "completed", "failed", "pending:complete_client_action"};
  for (const auto& name : names) {
    for (const char* state : states) {
      SCOPED_TRACE(testing::PrintToString(name) + " " + state);
      record.File = name;
      // Dropping the four characters of "/in/" puts the same odd bytes into the trigger name, so
      // more than the file fields are tested.
      fake.triggers[id].Name = name.substr(4);
      // The \xFF is not valid UTF-8 either, so a description that includes the action must also
      // come out alike in both forms.
      FileTaskState vm = Make(state, "\xFF action");
      // Adds a fraction of a second, .12345, so that the time is not only compared in its
      // whole-second form.
      vm.TaskCreatedAt = vm.TaskCreatedAt.Add(std::chrono::nanoseconds(123450000));
      std::string written;
      AppendJsonText(written, vm);
      EXPECT_EQ(written, domain::JsonText(domain::Json(vm)));
    }
  }
}

TEST_F(FileTaskStateFactoryTest, UnknownTriggerReturnsTheLookupErrorUnchanged) {
  // Only the ID ending in 7 is in the fake's map, so 8 makes the lookup fail.
  record.TriggerId.TriggerId.Uuid[15] = 8;
  auto vm = factory.Create(Context::Background(), record);
  ASSERT_FALSE(vm.has_value());
  // The text has no "context: " prefix, so the factory passes the lookup's error on without
  // wrapping it.
  EXPECT_EQ(vm.error().Text(), "Trigger not found");
}

}  // namespace
}  // namespace nolvo::viewmodels
