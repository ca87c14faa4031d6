// Uploads and the course of a task: what is kept of an upload, the states over simulated time, the markers that
// choose an ending, and the task listings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "sha256_digest.h"
#include "sim_fixture.h"

namespace nolvo::cloudsim::testing {
namespace {

// Drives the simulator over HTTP, mostly through the fixture's upload helpers, and compares two
// views of the outcome: the answer a client gets and the simulator's own record of the task. Step
// times pass when a test calls Advance, not by sleeping, so a change of state can be pinned to the
// millisecond. Tests that need other settings take TestOptions, change them and call Restart
// before they ask for a project or upload. Refused or broken uploads are checked against the task
// count, which has to stay at zero.
class TasksTest : public SimFixture {};

TEST_F(TasksTest, AnUploadAnswersWithTheNewTaskInTheWireShape) {
  const std::string project = DemoProject();
  const auto result = Upload("invoice.pdf", "%PDF-1.4 ... %%EOF", project);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 201);
  const json task = JsonOf(result);
  for (const char* member : {"id", "file_collection_id", "project_id", "created_at", "state", "client_action"}) {
    EXPECT_TRUE(task.contains(member) && task[member].is_string()) << member;
  }
  EXPECT_TRUE(ParseSimId(task["id"].get<std::string>()));
  EXPECT_EQ(task["project_id"], project);
  EXPECT_EQ(task["state"], "queued");
  EXPECT_EQ(task["client_action"], "");
}

TEST_F(TasksTest, TheUploadIsKeptWithItsTagsSizeAndDigest) {
  const std::string body = "first line\nsecond line\n";
  // In a tag value + stands for a space and %26 for &, so a+b%26c.pdf decodes to a b&c.pdf. The
  // record holds both forms: the raw header and the decoded tags.
  const std::string id = UploadTask("a+b%26c.pdf", body, DemoProject());
  const json task = SimTask(id);
  EXPECT_EQ(task["tags_header"], TagsFor("a+b%26c.pdf"));  // as the client escaped it
  EXPECT_EQ(task["tags"]["task_name"], "a b&c.pdf");
  EXPECT_EQ(task["tags"]["file_path"], "/in/a b&c.pdf");
  EXPECT_EQ(task["tags"]["file_modified_time"], "1700000001");
  EXPECT_EQ(task["file_name"], "a b&c.pdf");
  EXPECT_EQ(task["size"], body.size());
  EXPECT_EQ(task["sha256"], Sha256Digest::OfHex(body));
  EXPECT_EQ(task["chunked"], false);
  // Zero is what a task shows when its upload named no workflow version; a client cannot send it,
  // since workflow_version=0 is among the refused queries below.
  EXPECT_EQ(task["workflow_version"], 0);
  EXPECT_EQ(Client().Get(("/_sim/tasks/" + id + "/content").c_str())->body, body);
}

TEST_F(TasksTest, AChunkedUploadIsReassembledAndMarkedChunked) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "chunk " + std::to_string(i) + "\n";
  httplib::Headers headers = Auth();
  headers.emplace("X-Nolvo-Tags", TagsFor("big.pdf"));
  // This Post overload is given no content length, so httplib sends the body with chunked transfer
  // encoding. The provider is called with the offset reached so far: at 0 it writes 1000 bytes, at
  // 1000 it writes 1000 + 1000 % 333 = 1001, at 2001 it writes 1003.
  const auto result = Client().Post(
      ("/tasks?project_id=" + DemoProject() + "&workflow_version=2").c_str(), headers,
      [&](std::size_t offset, httplib::DataSink& sink) {
        // Uneven pieces, so chunk boundaries fall anywhere.
        const std::size_t piece = std::min<std::size_t>(1000 + offset % 333, body.size() - offset);
        sink.write(body.data() + offset, piece);
        if (offset + piece == body.size()) sink.done();
        return true;
      },
      "application/pdf");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 201) << result->body;
  const json task = SimTask(JsonOf(result)["id"]);
  EXPECT_EQ(task["chunked"], true);
  EXPECT_EQ(task["content_type"], "application/pdf");
  EXPECT_EQ(task["size"], body.size());
  EXPECT_EQ(task["sha256"], Sha256Digest::OfHex(body));
  EXPECT_EQ(task["workflow_version"], 2);
}

TEST_F(TasksTest, BytesBeyondTheKeepLimitAreDigestedButNotKept) {
  SimOptions options = TestOptions();
  options.keepBytesLimit = 10;
  Restart(options);
  const std::string body(1000, 'x');
  const json task = SimTask(UploadTask("large.pdf", body, DemoProject()));
  EXPECT_EQ(task["size"], 1000);
  EXPECT_EQ(task["bytes_kept"], 10);
  EXPECT_EQ(task["content_complete"], false);
  EXPECT_EQ(task["sha256"], Sha256Digest::OfHex(body));
}

TEST_F(TasksTest, BadUploadsAreRefusedWithAMessageAndCreateNoTask) {
  const std::string project = DemoProject();
  struct Case {
    std::string query;
    int status;
  };
  // A missing or empty project gives 400, while an id that matches no project gives 404. The last
  // two cases show that a workflow version must be a number and not zero.
  const Case cases[] = {
      {"/tasks", 400},
      {"/tasks?project_id=", 400},
      {"/tasks?project_id=AAAAAAAAAAAAAAAAAAAAAA", 404},
      {"/tasks?project_id=" + project + "&workflow_version=two", 400},
      {"/tasks?project_id=" + project + "&workflow_version=0", 400},
  };
  for (const Case& c : cases) {
    httplib::Headers headers = Auth();
    headers.emplace("X-Nolvo-Tags", TagsFor("ok.pdf"));
    const auto result = Client().Post(c.query.c_str(), headers, "bytes", "");
    ASSERT_TRUE(result) << c.query;
    EXPECT_EQ(result->status, c.status) << c.query;
    EXPECT_FALSE(JsonOf(result).value("message", "").empty()) << c.query;
  }
  EXPECT_EQ(sim_->Services().tasks.Count(), 0u);
}

TEST_F(TasksTest, AnUploadWhoseClientGoesAwayBeforeTheEndOfItsBodyCreatesNoTask) {
  const std::string project = DemoProject();
  const std::string token = Token();
  // Both framings announce the same 100000 bytes, once as a Content-Length and once as a chunk
  // size in hex (186a0), but 23 bytes of body follow. A raw socket is used because an HTTP client
  // would complete the body it announced.
  for (const char* framing : {"Content-Length: 100000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n186a0\r\n"}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(sim_->Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string head = "POST /tasks?project_id=" + project + " HTTP/1.1\r\nHost: sim\r\nAuthorization: Bearer " +
                             token + "\r\nX-Nolvo-Tags: " + TagsFor("cut.pdf") + "\r\n" + framing +
                             "%PDF-1.4 only the start";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    ::shutdown(fd, SHUT_WR);
    // The simulator closes the connection once it is done with the request; whatever it answers comes first.
    std::string answer;
    char buffer[4096];
    // Reads until the peer closes (0) or the connection fails (-1). Waiting for that end also
    // makes sure the count below is taken after the simulator has dealt with the request. An empty
    // answer is accepted too.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(answer.find("201"), std::string::npos) << framing << answer;
    EXPECT_EQ(sim_->Services().tasks.Count(), 0u) << framing;
  }
}

TEST_F(TasksTest, TheProjectMayBeNamedInTheLongForm) {
  const std::string shortId = DemoProject();
  const json task = JsonOf(Upload("x.pdf", "x", ParseSimId(shortId)->Long()));
  EXPECT_EQ(task.value("project_id", ""), shortId);
}

// One upload and the ending it must reach. exporterProject chooses DemoProject when true and
// MailroomProject when false, which decides how an unmarked file ends: invoice.pdf waits for an
// export in the first and is completed in the second.
struct CourseCase {
  const char* fileName;
  bool exporterProject;
  const char* finalState;
  const char* finalAction;
};

class TaskCourseTest : public SimFixture, public ::testing::WithParamInterface<CourseCase> {};

TEST_P(TaskCourseTest, QueuedThenRunningThenItsEnding) {
  const CourseCase& c = GetParam();
  const std::string id = UploadTask(c.fileName, "content", c.exporterProject ? DemoProject() : MailroomProject());
  EXPECT_EQ(StateOf(id), "queued");
  // Under the test options the queue step lasts 1000 ms: one millisecond short of it nothing has
  // changed, and the next one starts the run, which takes another 1000 ms.
  Advance(999);
  EXPECT_EQ(StateOf(id), "queued");
  Advance(1);
  EXPECT_EQ(StateOf(id), "running");
  Advance(1000);
  const json task = SimTask(id);
  EXPECT_EQ(task["state"], c.finalState);
  EXPECT_EQ(task["client_action"], c.finalAction);
  Advance(3600 * 1000);
  EXPECT_EQ(StateOf(id), c.finalState);  // the ending holds
}

// will-FAIL.pdf has its marker in capitals and still fails, so markers are matched without regard
// to case. badexport.pdf reaches the same pending export as an unmarked file: its course up to
// that point is no different.
INSTANTIATE_TEST_SUITE_P(
    Endings, TaskCourseTest,
    ::testing::Values(CourseCase{"invoice.pdf", true, "pending:start_client_action", "export"},
                      CourseCase{"invoice.pdf", false, "completed", ""},
                      CourseCase{"will-FAIL.pdf", true, "failed", ""},
                      CourseCase{"timeout.pdf", true, "timed-out", ""},
                      CourseCase{"cancel-me.pdf", false, "cancelled", ""},
                      CourseCase{"badexport.pdf", true, "pending:start_client_action", "export"}));

TEST_F(TasksTest, ARejectMarkerRefusesTheUploadWithAMessage) {
  const auto result = Upload("reject-this.pdf", "content", DemoProject());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 422);
  EXPECT_EQ(JsonOf(result).value("message", ""), "The file 'reject-this.pdf' was rejected");
  EXPECT_EQ(sim_->Services().tasks.Count(), 0u);
}

TEST_F(TasksTest, ConfiguredMarkersReplaceTheDefaults) {
  SimOptions options = TestOptions();
  // This list takes the place of the built-in one rather than adding to it, so fail.pdf no longer
  // fails and is completed like a plain file.
  options.markers = {{"boom", TaskOutcome::Failed}};
  Restart(options);
  const std::string boom = UploadTask("boom.pdf", "x", MailroomProject());
  const std::string fail = UploadTask("fail.pdf", "x", MailroomProject());
  Advance(2000);
  EXPECT_EQ(StateOf(boom), "failed");
  EXPECT_EQ(StateOf(fail), "completed");
}

TEST_F(TasksTest, ZeroStepTimesFinishAtOnce) {
  SimOptions options = TestOptions();
  // With both steps at zero the answer to the upload already shows the final state, with no
  // Advance in between. MailroomProject is used because a file in DemoProject would stop at the
  // pending export.
  options.timing = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  Restart(options);
  const json task = JsonOf(Upload("now.pdf", "x", MailroomProject()));
  EXPECT_EQ(task.value("state", ""), "completed");
}

TEST_F(TasksTest, ListingsFilterByStateAndClientAction) {
  const std::string demo = DemoProject();
  const std::string early = UploadTask("early.pdf", "x", demo);
  const std::string failing = UploadTask("fail.pdf", "x", demo);
  // After 2000 ms early waits for its export and failing has failed; the two uploaded afterwards
  // stay queued, so the filters below have three different states to tell apart.
  Advance(2000);
  const std::string late = UploadTask("late.pdf", "x", demo);
  const std::string elsewhere = UploadTask("elsewhere.pdf", "x", MailroomProject());

  auto idsOf = [&](const std::string& query) {
    std::vector<std::string> ids;
    const json answer = JsonOf(Client().Get(("/tasks" + query).c_str(), Auth()));
    for (const json& task : answer["tasks"]) ids.push_back(task["id"]);
    return ids;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(idsOf(""), (Ids{early, failing, late, elsewhere}));  // upload order
  EXPECT_EQ(idsOf("?state=pending:start_client_action&client_action=export"), (Ids{early}));
  EXPECT_EQ(idsOf("?state=queued"), (Ids{late, elsewhere}));
  EXPECT_EQ(idsOf("?state=failed"), (Ids{failing}));
  EXPECT_EQ(idsOf("?client_action=export"), (Ids{early}));
  EXPECT_EQ(idsOf("?project_id=" + MailroomProject()), (Ids{elsewhere}));
  EXPECT_EQ(idsOf("?state=completed"), Ids{});
}

TEST_F(TasksTest, ConcurrentKeptAliveUploadsAllBecomeDistinctTasks) {
  const std::string project = DemoProject();
  const httplib::Headers auth = Auth();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  // Sized before the threads start, so a thread appends to its own inner list and no lock is
  // needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", sim_->Port());
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (int i = 0; i < kPerThread; ++i) {
        httplib::Headers headers = auth;
        headers.emplace("X-Nolvo-Tags", TagsFor("f" + std::to_string(t) + "-" + std::to_string(i) + ".pdf"));
        const auto result =
            client.Post(("/tasks?project_id=" + project).c_str(), headers, std::string(100 + i, 'a' + t), "");
        // A failed upload is left out here and shows up below as fewer than 8 * 40 = 320 distinct
        // ids.
        if (result && result->status == 201) ids[t].push_back(JsonOf(result)["id"]);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(sim_->Services().tasks.Count(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace nolvo::cloudsim::testing
