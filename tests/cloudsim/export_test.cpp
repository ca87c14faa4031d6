// Starting, completing and failing exports, and the files the simulator serves for them.
#include "sha256_digest.h"
#include "sim_fixture.h"

namespace nolvo::cloudsim::testing {
namespace {

class ExportTest : public SimFixture {
 protected:
  // A task of the demo project that waits for its export.
  std::string WaitingTask(const std::string& escapedName = "invoice.pdf", const std::string& body = "PDF bytes") {
    // The name is passed in its escaped form, where a plus sign stands for a space: scan+01.pdf
    // becomes scan 01.pdf on the server.
    const std::string id = UploadTask(escapedName, body, DemoProject());
    Advance(2000);
    // ASSERT macros cannot be used in a function that returns a value, so a wrong state is only
    // recorded here and the test carries on with the id.
    EXPECT_EQ(StateOf(id), "pending:start_client_action");
    return id;
  }
};

TEST_F(ExportTest, StartHandsOutInlineAndDownloadableFilesInNestedFolders) {
  const std::string body = "the uploaded bytes";
  const std::string id = WaitingTask("scan+01.pdf", body);
  const auto started = ExportAction(id, "start");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const json files = JsonOf(started)["documents"][0]["files"];
  // Stops the test before the fixed indexes below, because reading past the end of a constant json
  // array is undefined.
  ASSERT_EQ(files.size(), 2u);
  for (const json& file : files) {
    // All five members must be present as strings whatever the source is. A file served by URL
    // therefore has an empty content and not a missing one.
    for (const char* member : {"folder", "filename", "source", "content", "url"}) {
      EXPECT_TRUE(file.contains(member) && file[member].is_string()) << member;
    }
  }

  EXPECT_EQ(files[0]["source"], "content");
  EXPECT_EQ(files[0]["folder"], "scan 01");
  EXPECT_EQ(files[0]["filename"], "scan 01.json");
  // The content is itself a JSON document inside a JSON string, so it needs a second parse.
  const json summary = json::parse(files[0]["content"].get<std::string>());
  EXPECT_EQ(summary["task_id"], id);
  // The digest is taken over the uploaded bytes, so a body altered on its way in would show up
  // here.
  EXPECT_EQ(summary["sha256"], Sha256Digest::OfHex(body));

  EXPECT_EQ(files[1]["source"], "url");
  EXPECT_EQ(files[1]["folder"], "scan 01/original");
  EXPECT_EQ(files[1]["filename"], "scan 01.pdf");
  EXPECT_EQ(files[1]["content"], "");
  const std::string url = files[1]["url"];
  // The URL is a path on the same server, which lets the test pass it straight to Client().
  ASSERT_TRUE(url.starts_with("/"));
  const auto download = Client().Get(url.c_str(), Auth());
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body, body);
  // The same path without a token is refused, so a download link alone does not give access to the
  // file.
  EXPECT_EQ(Client().Get(url.c_str())->status, 401);

  // Starting the export is what moves the task on. No time has been added since WaitingTask
  // returned.
  EXPECT_EQ(StateOf(id), "pending:complete_client_action");
  EXPECT_EQ(SimTask(id)["client_action"], "export");
  EXPECT_EQ(SimTask(id)["export"]["starts"], 1);
}

TEST_F(ExportTest, CompletionEndsTheTaskCompleted) {
  const std::string id = WaitingTask();
  // The start has to come first, since completing or failing an export that was not started is
  // answered with 409.
  ASSERT_EQ(ExportAction(id, "start")->status, 200);
  const auto completed = ExportAction(id, "complete");
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status, 200);
  const json task = SimTask(id);
  EXPECT_EQ(task["state"], "completed");
  // An ended task keeps the member but empties it, so clients find no action left to perform.
  EXPECT_EQ(task["client_action"], "");
  EXPECT_EQ(task["export"]["outcome"], "completed");
}

TEST_F(ExportTest, FailureEndsTheTaskFailedAndKeepsTheMessage) {
  const std::string id = WaitingTask();
  ASSERT_EQ(ExportAction(id, "start")->status, 200);
  const auto failed = ExportAction(id, "fail", R"({"message":"File system export failed with error: disk full"})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  const json task = SimTask(id);
  EXPECT_EQ(task["state"], "failed");
  EXPECT_EQ(task["export"]["outcome"], "failed");
  // The client's message is kept word for word, including its prefix.
  EXPECT_EQ(task["export"]["failure_message"], "File system export failed with error: disk full");
}

TEST_F(ExportTest, ActionsOutOfTurnAreRefusedWithAMessage) {
  const std::string waiting = WaitingTask();
  // This upload must come after WaitingTask, which advances the shared clock by 2000 ms. Uploaded
  // earlier, the task would be waiting for its export too, and the first case would get 200 where
  // 409 is expected.
  const std::string running = UploadTask("slow.pdf", "x", DemoProject());
  struct Case {
    std::string id;
    const char* action;
    int status;
  };
  // The cases cover three kinds of refusal: 400 for an id that cannot be parsed, 404 for a
  // well-formed id without a task, and 409 for a task in the wrong state.
  const Case cases[] = {
      {running, "start", 409},                  // not offered for export yet
      {waiting, "complete", 409},               // not started
      {waiting, "fail", 409},                   // not started
      {"AAAAAAAAAAAAAAAAAAAAAA", "start", 404},  // no such task
      {"not-an-id", "start", 400},
  };
  for (const Case& c : cases) {
    const auto result = ExportAction(c.id, c.action);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << c.id << " " << c.action;
    EXPECT_FALSE(JsonOf(result).value("message", "").empty());
  }
  // The refused complete and fail calls must have left the task untouched, otherwise this start
  // would not succeed.
  ASSERT_EQ(ExportAction(waiting, "start")->status, 200);
  EXPECT_EQ(ExportAction(waiting, "start")->status, 409);  // started once only
  // The refused second start does not push the task back or end it; the first export is still
  // open.
  EXPECT_EQ(StateOf(waiting), "pending:complete_client_action");
}

TEST_F(ExportTest, OnlyTheExportActionIsKnown) {
  const std::string id = WaitingTask();
  // The empty query leaves the action out altogether, which is refused just like an unknown
  // action.
  for (const char* query : {"?action=validation", ""}) {
    const auto result = Client().Put(("/tasks/" + id + "/start_client_action" + query).c_str(), Auth(), "",
                                     "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400) << query;
  }
  // The task still waits, so neither refused request counted as a start.
  EXPECT_EQ(StateOf(id), "pending:start_client_action");
}

TEST_F(ExportTest, TaskIdsInPathsMayBeInEitherForm) {
  const std::string id = WaitingTask();
  const std::string longId = ParseSimId(id)->Long();
  // Starting by the long id and completing by the short one only works if both lead to the same
  // task.
  EXPECT_EQ(ExportAction(longId, "start")->status, 200);
  EXPECT_EQ(ExportAction(id, "complete")->status, 200);
}

TEST_F(ExportTest, ABadExportMarkerMakesTheDownloadsAnswer404) {
  // The marker is found in the file name. Starting still succeeds and lists both files; the
  // trouble only appears when the second one is fetched.
  const std::string id = WaitingTask("badexport.pdf");
  const json files = JsonOf(ExportAction(id, "start"))["documents"][0]["files"];
  ASSERT_EQ(files.size(), 2u);
  const auto download = Client().Get(files[1]["url"].get<std::string>().c_str(), Auth());
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 404);
  EXPECT_FALSE(JsonOf(download).value("message", "").empty());
}

TEST_F(ExportTest, AnUploadBeyondTheKeepLimitExportsOnlyItsSummary) {
  SimOptions options = TestOptions();
  // The body below has 20 bytes against a limit of 4. The upload is still accepted and processed,
  // but its bytes are not available for export.
  options.keepBytesLimit = 4;
  Restart(options);
  const std::string id = WaitingTask("big.pdf", "more than four bytes");
  const json files = JsonOf(ExportAction(id, "start"))["documents"][0]["files"];
  // Only the summary with inline content is left. The file that would point at the original is
  // omitted and not offered with a dead link.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["source"], "content");
}

TEST_F(ExportTest, AProjectTemplateShapesTheExport) {
  SimOptions options = TestOptions();
  // The template gives each file either inline content or a URL, with placeholders in braces
  // filled in from the task. For doc.pdf, {stem} becomes doc, {file_name} becomes doc.pdf, and
  // {size} is 5 for the body 12345.
  options.seed = json::parse(R"({"projects": [{
      "id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "name": "Templated",
      "exporters": [{"id": "a6e4EJ2tEdGAtADAT9QwyA", "name": "Out", "type": "file-system"}],
      "export": {"documents": [
        {"files": [{"folder": "invoices/2024", "filename": "{stem}.txt", "source": "content",
                    "content": "task {task_id} of {project_id}: {size} bytes"}]},
        {"files": [{"folder": "raw", "filename": "{file_name}", "source": "url", "content": "{original}"},
                   {"folder": "../escape", "filename": "x", "source": "url", "content": "generated {sha256}"},
                   {"folder": "", "filename": "elsewhere", "source": "url", "url": "/somewhere/else"}]}]}}]})");
  Restart(options);
  const std::string id = WaitingTask("doc.pdf", "12345");
  const json documents = JsonOf(ExportAction(id, "start"))["documents"];
  ASSERT_EQ(documents.size(), 2u);
  const json& summary = documents[0]["files"][0];
  EXPECT_EQ(summary["folder"], "invoices/2024");
  EXPECT_EQ(summary["filename"], "doc.txt");
  // The seed writes the project id in the long, hyphenated form, but {project_id} expands to the
  // short form of the same id.
  EXPECT_EQ(summary["content"], "task " + id + " of a6e4EJ2tEdGAtADAT9QwyA: 5 bytes");

  const json& files = documents[1]["files"];
  EXPECT_EQ(files[0]["filename"], "doc.pdf");
  // With a url source, {original} as the content makes the link serve the uploaded bytes
  // unchanged.
  EXPECT_EQ(Client().Get(files[0]["url"].get<std::string>().c_str(), Auth())->body, "12345");
  EXPECT_EQ(files[1]["folder"], "../escape");  // a template may test a client's path checks
  // Other content with a url source is expanded and served as text from a link the simulator makes
  // up.
  EXPECT_EQ(Client().Get(files[1]["url"].get<std::string>().c_str(), Auth())->body,
            "generated " + Sha256Digest::OfHex("12345"));
  // A URL written in the template is handed out as it stands.
  EXPECT_EQ(files[2]["url"], "/somewhere/else");
}

}  // namespace
}  // namespace nolvo::cloudsim::testing
