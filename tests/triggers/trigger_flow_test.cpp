// The trigger agent, its stores and the task status monitor against the cloud simulator, with the real
// database and HTTP pipeline.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/file_ledger.h"
#include "app/task_calls.h"
#include "client/api_client.h"
#include "logging/memory_core.h"
#include "net/curl_http_client.h"
#include "persistence/events_store.h"
#include "persistence/file_task_state_store.h"
#include "persistence/sqlite_client.h"
#include "support/permission_checks.h"
#include "support/sim_process.h"
#include "support/test_scheduler.h"
#include "support/test_support.h"
#include "triggers/agent.h"
#include "triggers/task_status_monitor.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using nolvo::testing::ReadFile;
using nolvo::testing::SimProcess;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;
namespace fsys = std::filesystem;

// The query-component escaping of the tags header.
std::string QueryEscape(std::string_view text) {
  std::string out;
  // Works byte by byte, so a multi-byte UTF-8 character comes out as one %XX group per byte: "Scan
  // 1.PDF" becomes "Scan+1.PDF" and "/" becomes "%2F". The loop variable is unsigned because
  // std::isalnum is undefined for negative values.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Builds the header from the file as it is on disk now, so it has to be called before the agent
// moves the file: afterwards the path is gone, stat fails and the zeroed struct would give times
// of 0. The created time is st_ctim, the inode change time, which a rename may also alter.
std::string ExpectedTags(const fsys::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  const std::string name = QueryEscape(file.filename().string());
  return fmt::format("task_name={}&file_name={}&file_path={}&file_created_time={}&file_modified_time={}", name, name,
                     QueryEscape(file.string()), st.st_ctim.tv_sec, st.st_mtim.tv_sec);
}

// Gives each test its own temporary folder, simulator process, database and trigger. Agents and
// monitors are not members: a test starts them as locals, so they go away before the stores,
// ledger and folder lookup they work with.
class TriggerFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Running()) << sim_.Stderr();
    db_ = std::make_unique<persistence::SqliteClient>((dir_ / "agent.db").string(), logger_);
    ASSERT_TRUE(db_->Connect());
    files_ = std::make_unique<persistence::FileTaskStateStore>(*db_, logger_);
    events_ = std::make_unique<persistence::EventsStore>(*db_, logger_);
    client::ApiClientOptions apiOptions;
    // Retries start after 5 ms, so a test that injects faults spends little time in back-off
    // before the failure reaches the agent.
    apiOptions.retry.initialInterval = 5ms;
    api_ = client::NewApiClient(std::make_shared<net::CurlHttpClient>(), sim_.Url(), "demo-client", "demo-secret", 0,
                                nullptr, NOLVO_VERSION, apiOptions);
    ledger_ = std::make_unique<app::FileLedger>(*files_, *events_);
    calls_ = std::make_unique<app::TaskCalls>(api_.Tasks);

    // The demo project's file-system trigger, as the simulator lists it.
    const auto projects = sim_.Call("GET", "/_sim/projects")["projects"];
    ASSERT_TRUE(projects.is_array());
    for (const auto& project : projects) {
      for (const auto& trigger : project["triggers"]) {
        // If several triggers matched, the last one would win. If none does, the ID stays zero and
        // the assertion after the loops ends the test before an agent is started.
        if (trigger["type"] != "file-system") continue;
        auto id = domain::NewTriggerIdFrom(project["id"].get<std::string>(), trigger["id"].get<std::string>());
        ASSERT_TRUE(id);
        trigger_.ID = *id;
        trigger_.Name = trigger["name"];
        trigger_.ProjectName = project["name"];
      }
    }
    ASSERT_FALSE(trigger_.ID.TriggerId.IsZero());
    trigger_.Enabled = true;
    // The folder is replaced by one under the test's temporary directory; the ID, name and project
    // name stay those the simulator listed, so that uploads go to a project it knows.
    trigger_.Folder = watched_.string();
    fsys::create_directories(watched_);
  }

  // Must run after SetUp has filled trigger_. The one ledger fills two of the agent's
  // dependencies, so a test that writes to ledger_ directly is seen by the agent. The start is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value. The
  // caller stops the agent.
  std::shared_ptr<Agent> StartAgent(AgentOptions options = FastOptions()) {
    auto agent = NewAgent(std::make_shared<SharedTrigger>(trigger_), {*ledger_, *ledger_, *calls_},
                          nolvo::testing::SharedScheduler(), logger_, nullptr, std::move(options));
    EXPECT_TRUE(agent->StartWatching(Context::Background()));
    return agent;
  }
  // Short intervals let many passes fit into a single wait. The creator's clock is left at its
  // default here; tests that need to get past the hold-back after a failed upload replace it with
  // one they can move.
  static AgentOptions FastOptions() {
    AgentOptions o;
    o.lockRetryInterval = 10ms;
    o.discovery.interval = 10ms;
    o.creator.interval = 10ms;
    o.discovery.settle = 0ms;
    return o;
  }
  // Polls every 20 ms. It shares the ledger and the task calls with the agent and can be started
  // without one, which is how a file already in "processing" gets filed after the agent has
  // stopped.
  std::unique_ptr<TaskStatusMonitor> StartMonitor() {
    auto monitor = std::make_unique<TaskStatusMonitor>(*ledger_, *calls_, folders_, nolvo::testing::SharedScheduler(),
                                                       logger_, TaskStatusMonitorOptions{.interval = 20ms});
    monitor->StartMonitoring();
    return monitor;
  }

  // The path of a file before it is moved. It is the key of a pending record and also the form in
  // which the agent's messages name the file.
  std::string Top(const std::string& name) const { return (watched_ / name).string(); }
  bool In(const std::string& subfolder, const std::string& name) const {
    return fsys::exists(watched_ / subfolder / name);
  }
  // The record of the file called `name`, wherever in the folder it is (the record follows the file).
  Result<domain::FileTaskState> RecordOf(const std::string& name) {
    // Records are looked up by full path, and the first hit wins: the top folder, then
    // "processing", then the outcome folders. The empty entry stands for the top, since watched_ /
    // "" / name is the same path as watched_ / name. When one name exists in two places, the
    // earlier place hides the later one. A lookup that fails for another reason counts as no
    // record there.
    for (const char* sub : {"", "processing", "completed", "failed", "canceled", "timed-out"}) {
      auto record = files_->Get((watched_ / sub / name).string());
      if (record) return record;
    }
    return Fail("no record of {}", name);
  }
  // The task of the file's record once it has one.
  std::optional<domain::EntityId> TaskOf(const std::string& name) {
    // Empty both when there is no record and when the record has no task yet, so it can serve as a
    // wait condition; dereference it only after such a wait has succeeded.
    auto record = RecordOf(name);
    if (!record || record->TaskId.IsZero()) return std::nullopt;
    return record->TaskId;
  }
  std::string StateOf(const std::string& name) {
    auto record = RecordOf(name);
    return record ? record->TaskState : "<none>";
  }
  // The ASSERT leaves this helper, not the test that called it: on failure the test is marked
  // failed but runs on to its next wait.
  void Complete(const domain::EntityId& task) {
    ASSERT_FALSE(sim_.Call("PUT", "/_sim/tasks/" + task.String() + "/state", {{"state", "completed"}}).is_null());
  }
  // Counts over the whole test so far, so a caller interested in a single step compares with an
  // earlier count. The prefix decides the kind of failure: "Error creating task: " does not match
  // "Error creating task for file ...", which is logged for a refused file.
  int CountLog(std::string_view prefix) {
    int n = 0;
    for (const auto& e : core_->Entries()) n += e.message.starts_with(prefix) ? 1 : 0;
    return n;
  }
  nlohmann::json SimTask(const domain::EntityId& id) { return sim_.Call("GET", "/_sim/tasks/" + id.String()); }
  // Counts tasks that exist on the simulator, not requests, under the name sent with the upload. A
  // file renamed locally to "hello (2).txt" still counts as "hello.txt".
  int UploadsNamed(const std::string& name) {
    int n = 0;
    for (const auto& task : sim_.Tasks()) n += task["file_name"] == name ? 1 : 0;
    return n;
  }

  // The order of the members matters: dir_ comes before the simulator and watched_, which are
  // built from it, core_ before the logger, and trigger_ before folders_, which keeps a reference
  // to it. Destruction runs the other way round.
  TempDir dir_;
  // The simulator's clock stands still until a test posts to /_sim/clock/advance, so outcomes that
  // depend on time come when the test asks for them and not in the middle of an earlier check.
  SimProcess sim_{{"--frozen-clock"}, dir_.path()};
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  logging::Logger logger_{core_};
  std::unique_ptr<persistence::SqliteClient> db_;
  std::unique_ptr<persistence::FileTaskStateStore> files_;
  std::unique_ptr<persistence::EventsStore> events_;
  client::ApiClient api_;
  std::unique_ptr<app::FileLedger> ledger_;
  std::unique_ptr<app::TaskCalls> calls_;
  domain::Trigger trigger_;
  fsys::path watched_ = dir_ / "watched";
  // The trigger's folder is the one watched.
  struct WatchedFolder final : TriggerFolders {
    // Keeps a reference, not a copy: folders_ is built before SetUp fills in the ID and folder,
    // and a copy would stay empty.
    explicit WatchedFolder(const domain::Trigger& trigger) : trigger(trigger) {}
    std::optional<BoundTriggerFolder> FolderOf(const domain::TriggerId& id) override {
      if (id != trigger.ID) return std::nullopt;
      return BoundTriggerFolder{trigger.Folder, std::nullopt};
    }
    const domain::Trigger& trigger;
  } folders_{trigger_};
};

TEST_F(TriggerFlowTest, AFileTravelsFromTheFolderToItsOutcomeSubfolder) {
  // Small, but with the %%EOF marker at its end, which the agent wants to see before it takes a
  // PDF.
  const std::string pdf = "%PDF-1.4\n1 0 obj\nendobj\n%%EOF\n";
  WriteFile(watched_ / "Scan 1.PDF", pdf);
  // The names steer the simulator: "fail", "timeout" and "cancel" lead to those outcomes once its
  // clock moves. "done.txt" has no such word and is completed by hand further down.
  for (const char* name : {"done.txt", "letter-fail.docx", "x-timeout.csv", "y-cancel.png"}) {
    WriteFile(watched_ / name, name);
  }
  WriteFile(watched_ / "report.pdf.part", pdf);
  WriteFile(watched_ / "contract.pdf", "%PDF-1.4\n1 0 obj\n");  // still being copied
  // Taken before the agent starts, because the header must carry the original path and times while
  // the agent moves the file to "processing".
  const std::string expectedTags = ExpectedTags(watched_ / "Scan 1.PDF");

  auto agent = StartAgent();
  auto monitor = StartMonitor();

  for (const char* name : {"Scan 1.PDF", "done.txt", "letter-fail.docx", "x-timeout.csv", "y-cancel.png"}) {
    // Both conditions are needed: the move and the record's task are separate steps, and the
    // checks below read the task ID.
    ASSERT_TRUE(WaitFor([&] { return In("processing", name) && TaskOf(name); })) << name << " " << StateOf(name);
  }
  const auto scan = RecordOf("Scan 1.PDF");
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->TriggerId, trigger_.ID);
  const auto detail = SimTask(scan->TaskId);
  EXPECT_EQ(detail["tags_header"], expectedTags);
  EXPECT_EQ(detail["project_id"], trigger_.ID.ProjectId.String());
  EXPECT_EQ(detail["size"], pdf.size());

  auto events = events_->Events();
  ASSERT_TRUE(events);
  // The std::get throws if an event holds any other kind of details, so the search also relies on
  // nothing but successes having been recorded up to here.
  const auto success = std::find_if(events->begin(), events->end(), [&](const auto& e) {
    return std::get<domain::TriggerSuccessEventInfo>(e.Details).TaskId == scan->TaskId;
  });
  ASSERT_NE(success, events->end());
  EXPECT_EQ(success->EventType, "trigger-success");
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(success->Details).File, "Scan 1.PDF");
  EXPECT_EQ(std::get<domain::TriggerSuccessEventInfo>(success->Details).Folder, watched_.string());

  // Not a supported name, and a PDF without its end marker: neither is touched.
  EXPECT_EQ(StateOf("report.pdf.part"), "<none>");
  // By now five other files have been through, so the discovery has had its chance at this one and
  // left it alone.
  EXPECT_EQ(StateOf("contract.pdf"), "<none>");
  EXPECT_TRUE(fsys::exists(watched_ / "contract.pdf"));
  // Now the end marker is there, so a later pass takes the same path it passed over before.
  WriteFile(watched_ / "contract.pdf", "%PDF-1.4\n1 0 obj\nendobj\n%%EOF");
  EXPECT_TRUE(WaitFor([&] { return In("processing", "contract.pdf"); }));

  const auto done = RecordOf("done.txt");
  ASSERT_TRUE(done);
  ASSERT_FALSE(sim_.Call("PUT", "/_sim/tasks/" + done->TaskId.String() + "/state", {{"state", "completed"}}).is_null());
  // Ten seconds on the simulator's clock bring the failed, timed-out and cancelled outcomes at
  // once, without the test waiting for them.
  ASSERT_FALSE(sim_.Call("POST", "/_sim/clock/advance", {{"ms", 10000}}).is_null());

  // The folder is spelled "canceled" but the task state in the record is "cancelled"; the two are
  // compared separately below.
  const std::vector<std::pair<std::string, std::string>> outcomes = {{"done.txt", "completed"},
                                                                     {"letter-fail.docx", "failed"},
                                                                     {"x-timeout.csv", "timed-out"},
                                                                     {"y-cancel.png", "canceled"}};
  for (const auto& [name, folder] : outcomes) {
    EXPECT_TRUE(WaitFor([&] { return In(folder, name); })) << name << " in " << folder;
  }
  // The files move first; their records follow in one write.
  EXPECT_TRUE(WaitFor([&] { return StateOf("y-cancel.png") == "cancelled"; })) << StateOf("y-cancel.png");
  EXPECT_TRUE(WaitFor([&] { return StateOf("x-timeout.csv") == "timed-out"; })) << StateOf("x-timeout.csv");
  // The demo project has a file-system exporter: the task waits for it, the file stays in processing.
  EXPECT_TRUE(WaitFor([&] { return StateOf("Scan 1.PDF") == "pending:start_client_action"; }));
  EXPECT_EQ(RecordOf("Scan 1.PDF")->TaskClientAction, "export");
  EXPECT_TRUE(In("processing", "Scan 1.PDF"));

  agent->Stop();
  monitor->Stop();
  // Checked without a wait, so the agent's lock file has to be gone by the time both Stop calls
  // have returned.
  EXPECT_FALSE(fsys::exists(watched_ / ".nolvo.lock"));
}

TEST_F(TriggerFlowTest, HeldBackRejectedAndVanishedFiles) {
  // Atomic because the test changes it while the agent's threads read it through the clock below.
  // Adding to the real steady clock keeps time moving normally and lets the test jump over the
  // hold-back.
  std::atomic<std::int64_t> clockOffsetSeconds{0};
  AgentOptions options = FastOptions();
  options.creator.clock = [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(clockOffsetSeconds); };

  // A drop share of 1.0 loses every create call. The rule is in place before the file and the
  // agent, so the first attempt is certain to meet it.
  ASSERT_FALSE(
      sim_.Call("PUT", "/_sim/faults", {{"rules", {{{"endpoint", "tasks.create"}, {"drop", 1.0}}}}}).is_null());
  WriteFile(watched_ / "first.txt", "first");
  auto agent = StartAgent(options);
  // The fault may be lifted only after an attempt has failed; lifted earlier, the first upload
  // could succeed and nothing would be held back.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : core_->Entries()) {
      if (e.message.starts_with("Error creating task: ")) return true;
    }
    return false;
  }));
  ASSERT_FALSE(sim_.Call("DELETE", "/_sim/faults").is_null());

  // Another file goes through while the first is held back.
  WriteFile(watched_ / "second.txt", "second");
  // Once the second file is through, the creator has worked on since the failure, so the first one
  // still being pending shows that it is held back and not merely waiting its turn.
  ASSERT_TRUE(WaitFor([&] { return In("processing", "second.txt"); }));
  EXPECT_EQ(StateOf("first.txt"), "pending");
  EXPECT_TRUE(fsys::exists(watched_ / "first.txt"));
  EXPECT_EQ(UploadsNamed("first.txt"), 0);

  // One second more than the 120-second hold-back, so the next pass may try the file again.
  clockOffsetSeconds = 121;
  ASSERT_TRUE(WaitFor([&] { return In("processing", "first.txt"); })) << "tried again after 120 seconds";
  EXPECT_EQ(UploadsNamed("first.txt"), 1);

  // The service refuses the file: it is marked failed and filed away, and not uploaded again.
  WriteFile(watched_ / "bad-reject.pdf", "%PDF-1.4 %%EOF");
  // The content passes the agent's own PDF check, so the refusal comes from the service. The state
  // is awaited along with the move because the record is a separate write.
  ASSERT_TRUE(WaitFor([&] { return In("failed", "bad-reject.pdf") && StateOf("bad-reject.pdf") == "failed"; }));
  WriteFile(watched_ / "after.txt", "after");
  // Serves as a barrier: when a later file has gone through, the agent has had further passes in
  // which it could have picked up the rejected file again. The counts below mean something only
  // after that.
  ASSERT_TRUE(WaitFor([&] { return In("processing", "after.txt"); }));
  int rejections = 0;
  for (const auto& e : core_->Entries()) {
    if (e.message.starts_with("Error creating task for file " + Top("bad-reject.pdf") + ": ")) ++rejections;
  }
  EXPECT_EQ(rejections, 1);
  EXPECT_FALSE(
      core_->Contains("File " + Top("bad-reject.pdf") +
                      " does not exist (it has probably been moved or deleted). Status will be set to failed."))
      << "the discovery loop never saw the rejected file again";

  // A recorded file that has gone before its upload.
  const std::vector<std::string> ghost{Top("ghost.txt")};
  // Puts a pending record straight into the ledger for a path that never existed, which to the
  // creator looks the same as a file deleted between discovery and upload. The callback gets the
  // index and result for each path.
  ledger_->RecordPending(ghost, trigger_.ID, [](std::size_t, const Status& added) { ASSERT_TRUE(added); });
  ASSERT_TRUE(WaitFor([&] { return StateOf("ghost.txt") != "pending"; }));
  ASSERT_TRUE(WaitFor([&] { return StateOf("ghost.txt") == "failed"; }));
  // Checked without a wait, so the message has to be logged before the failed state can be read.
  EXPECT_TRUE(
      core_->Contains("File " + Top("ghost.txt") +
                      " does not exist (it has probably been moved or deleted). Status will be set to failed."));
  agent->Stop();
}

TEST_F(TriggerFlowTest, AFileOfANameAlreadyTakenIsANewDocumentAndReplacesNothing) {
  auto agent = StartAgent();
  auto monitor = StartMonitor();

  WriteFile(watched_ / "hello.txt", "first");
  ASSERT_TRUE(WaitFor([&] { return In("processing", "hello.txt") && TaskOf("hello.txt"); }));
  // Remembered now, because the same name will later stand for another document.
  const domain::EntityId first = *TaskOf("hello.txt");

  // The same name again while the first is still in processing: its own task, its own place.
  WriteFile(watched_ / "hello.txt", "second");
  // The number goes before the extension, so the file keeps its type: "hello.txt" becomes "hello
  // (2).txt".
  ASSERT_TRUE(WaitFor([&] { return In("processing", "hello (2).txt") && TaskOf("hello (2).txt"); }));
  const domain::EntityId second = *TaskOf("hello (2).txt");
  EXPECT_NE(first, second);
  EXPECT_EQ(ReadFile(watched_ / "processing" / "hello.txt"), "first");
  EXPECT_EQ(ReadFile(watched_ / "processing" / "hello (2).txt"), "second");

  Complete(first);
  Complete(second);
  ASSERT_TRUE(WaitFor([&] {
    return In("completed", "hello.txt") && In("completed", "hello (2).txt") && StateOf("hello.txt") == "completed" &&
           StateOf("hello (2).txt") == "completed";
  }));
  EXPECT_EQ(ReadFile(watched_ / "completed" / "hello.txt"), "first");
  EXPECT_EQ(ReadFile(watched_ / "completed" / "hello (2).txt"), "second");
  EXPECT_EQ(RecordOf("hello.txt")->TaskId, first);
  EXPECT_EQ(RecordOf("hello (2).txt")->TaskId, second);
  EXPECT_EQ(RecordOf("hello (2).txt")->TaskState, "completed");

  // A third, after both are filed: it does not replace either in "completed".
  WriteFile(watched_ / "hello.txt", "third");
  ASSERT_TRUE(WaitFor([&] {
    // Reads the record at its exact path. TaskOf("hello.txt") would not do: until the third file
    // is recorded, the lookup goes on to "completed" and returns the first file's task, so the
    // wait would end at once with the wrong one.
    auto record = files_->Get((watched_ / "processing" / "hello.txt").string());
    return record && !record->TaskId.IsZero();
  }));
  Complete(files_->Get((watched_ / "processing" / "hello.txt").string())->TaskId);
  // In "completed", "hello.txt" and "hello (2).txt" are taken, so the next free number is 3,
  // although the file was plain "hello.txt" in "processing".
  ASSERT_TRUE(WaitFor([&] { return In("completed", "hello (3).txt"); }));
  EXPECT_EQ(ReadFile(watched_ / "completed" / "hello (3).txt"), "third");
  EXPECT_EQ(ReadFile(watched_ / "completed" / "hello.txt"), "first");
  // Three tasks under one name: the numbering applies to the local files, while the service gets
  // the name under which each was dropped.
  EXPECT_EQ(UploadsNamed("hello.txt"), 3);
  agent->Stop();
  monitor->Stop();
}

// Only the service's refusal of the file itself files it away; any other answer keeps it pending.
TEST_F(TriggerFlowTest, OnlyARefusalOfTheFileFilesItIntoFailed) {
  struct Case {
    int status;
    bool refused;
  };
  // 400 and 415 speak of the file itself. The others concern the token, the address, the load or
  // the server, and could go differently for the same file later.
  const std::vector<Case> cases = {{400, true},  {415, true},  {401, false}, {403, false},
                                   {404, false}, {408, false}, {429, false}, {500, false}};
  auto agent = StartAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string name = fmt::format("status-{}.txt", c.status);
    // The inner braces become an object such as {"400": 1.0}, that is, the status for the full
    // share of create calls. The rules are set anew for each case, so each file meets its own
    // status.
    const nlohmann::json rule = {{"endpoint", "tasks.create"}, {"status", {{std::to_string(c.status), 1.0}}}};
    ASSERT_FALSE(sim_.Call("PUT", "/_sim/faults", {{"rules", {rule}}}).is_null());
    // Read before the file is written. Earlier cases have already logged the same message, so only
    // a rise above this number shows that this file has been tried.
    const int errorsBefore = CountLog("Error creating task: ");
    WriteFile(watched_ / name, name);
    if (c.refused) {
      ASSERT_TRUE(WaitFor([&] { return In("failed", name) && StateOf(name) == "failed"; }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return CountLog("Error creating task: ") > errorsBefore; }));
      EXPECT_TRUE(fsys::exists(watched_ / name));
      EXPECT_EQ(StateOf(name), "pending");
    }
  }
  agent->Stop();
}

TEST_F(TriggerFlowTest, ATokenTheServiceNoLongerTakesIsDroppedAndTheFileStaysPending) {
  std::atomic<std::int64_t> clockOffsetSeconds{0};
  AgentOptions options = FastOptions();
  options.creator.clock = [&] { return std::chrono::steady_clock::now() + std::chrono::seconds(clockOffsetSeconds); };
  auto agent = StartAgent(options);
  WriteFile(watched_ / "before.txt", "before");
  // The first upload makes the agent fetch a token, so there is one in use for the next step to
  // invalidate.
  ASSERT_TRUE(WaitFor([&] { return In("processing", "before.txt"); }));

  ASSERT_FALSE(sim_.Call("POST", "/_sim/tokens/expire").is_null());
  WriteFile(watched_ / "after.txt", "after");
  // The attempt with the old token is allowed to fail; what matters is that the file is treated as
  // pending and not as refused.
  ASSERT_TRUE(WaitFor([&] { return CountLog("Error creating task: ") > 0; }));
  EXPECT_TRUE(fsys::exists(watched_ / "after.txt"));
  EXPECT_EQ(StateOf("after.txt"), "pending");

  // Past the 120-second hold-back the file is tried again. The service no longer takes the old
  // token, so success here needs a new one.
  clockOffsetSeconds = 121;
  ASSERT_TRUE(WaitFor([&] { return In("processing", "after.txt"); })) << "a new token was fetched";
  agent->Stop();
}

// ---- Several uploads at once ----------------------------------------------------------------------------------

TEST_F(TriggerFlowTest, ManyFilesDroppedAtOnceEachGetOneTaskAndTheirOwnSubfolder) {
  // Every upload takes a while at the service, so the uploads of a pass overlap.
  const nlohmann::json slow = {{"endpoint", "tasks.create"}, {"delay_ms", 30}, {"delay_share", 1.0}};
  ASSERT_FALSE(sim_.Call("PUT", "/_sim/faults", {{"rules", {slow}}}).is_null());
  std::vector<std::string> good, rejected, cancelled;
  for (int i = 0; i < 24; ++i) good.push_back(fmt::format("doc-{:02}.txt", i));
  for (int i = 0; i < 3; ++i) rejected.push_back(fmt::format("bad-{:02}-reject.txt", i));
  for (int i = 0; i < 3; ++i) cancelled.push_back(fmt::format("y-{:02}-cancel.txt", i));
  // Files are written beside the watched folder and then renamed into it. Within one file system a
  // rename is atomic, so each file appears with its full content, and since the agent starts
  // afterwards its first pass finds all 30.
  const fsys::path staging = dir_ / "staging";
  for (const auto* names : {&good, &rejected, &cancelled}) {
    for (const auto& name : *names) WriteFile(staging / name, "content of " + name);
  }
  for (const auto* names : {&good, &rejected, &cancelled}) {
    for (const auto& name : *names) fsys::rename(staging / name, watched_ / name);
  }

  auto agent = StartAgent();
  auto monitor = StartMonitor();
  // Good files and those to be cancelled must have a task in "processing"; the rejected ones must
  // be in "failed" with a matching record. The simulator's clock has not moved yet, so no
  // cancellation can have taken a file out of "processing".
  auto filed = [&] {
    for (const auto* names : {&good, &cancelled}) {
      for (const auto& name : *names) {
        if (!In("processing", name) || !TaskOf(name)) return false;
      }
    }
    for (const auto& name : rejected) {
      if (!In("failed", name) || StateOf(name) != "failed") return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(filed, 30s));
  ASSERT_FALSE(sim_.Call("POST", "/_sim/clock/advance", {{"ms", 10000}}).is_null());
  for (const auto& name : cancelled) EXPECT_TRUE(WaitFor([&] { return In("canceled", name); })) << name;
  // Both are stopped before the results are compared, so that no file or record moves between two
  // checks.
  agent->Stop();
  monitor->Stop();

  // One task per file on the service, and it is the one the file's record follows.
  std::map<std::string, std::vector<std::string>> tasksByName;
  for (const auto& task : sim_.Tasks()) {
    tasksByName[task["file_name"].get<std::string>()].push_back(task["id"].get<std::string>());
  }
  for (const auto* names : {&good, &cancelled}) {
    for (const auto& name : *names) {
      // Indexing the map with an unknown name creates an empty list, so a file without a task
      // shows up as size 0. The ASSERT also guards the [0] in the next check.
      ASSERT_EQ(tasksByName[name].size(), 1u) << name;
      EXPECT_EQ(RecordOf(name)->TaskId.String(), tasksByName[name][0]) << name;
      EXPECT_EQ(ReadFile(watched_ / (In("canceled", name) ? "canceled" : "processing") / name), "content of " + name);
    }
  }
  for (const auto& name : rejected) {
    EXPECT_EQ(CountLog("Error creating task for file " + Top(name) + ": "), 1) << name;
  }
  auto events = events_->Events();
  ASSERT_TRUE(events);
  // 24 good files and 3 cancelled ones make 27 events; the 3 rejected uploads leave none.
  EXPECT_EQ(events->size(), good.size() + cancelled.size());
  // Also shows that the lock file is gone, and that "completed" and "timed-out" are not created
  // when no file needs them.
  EXPECT_EQ(std::distance(fsys::directory_iterator(watched_), fsys::directory_iterator()), 3)
      << "only processing, failed and canceled are left at the top";
}

// A stop while uploads are under way aborts them; every file is left either pending at the top or with its task in
// "processing", and a new agent finishes the rest. Only an upload that the stop cut off may have reached the
// service, and only such a file may have a second task.
TEST_F(TriggerFlowTest, AStopDuringParallelUploadsLeavesConsistentRecordsAndARestartFinishesThem) {
  // The delay is the yardstick for the stop: an agent that let its uploads finish could need up to
  // 4 seconds, so ending within 2.5 shows that they were cut off.
  const nlohmann::json slow = {{"endpoint", "tasks.create"}, {"delay_ms", 4000}, {"delay_share", 1.0}};
  ASSERT_FALSE(sim_.Call("PUT", "/_sim/faults", {{"rules", {slow}}}).is_null());
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back(fmt::format("doc-{:02}.txt", i));
  for (const auto& name : names) WriteFile(dir_ / "staging" / name, "content of " + name);
  for (const auto& name : names) fsys::rename(dir_ / "staging" / name, watched_ / name);

  auto agent = StartAgent();
  // The first four are through and a later upload has reached the service, which holds it for the delay.
  auto uploadsSeen = [&] { return sim_.Stats()["requests"].value("tasks.create", std::uint64_t{0}); };
  ASSERT_TRUE(WaitFor([&] { return sim_.Tasks().size() >= 4 && TaskOf(names[3]) && uploadsSeen() >= 5; }, 30s));
  agent->Stop();
  EXPECT_TRUE(WaitFor([&] { return agent->Ended(); }, 2500ms)) << "the uploads under way were not cut off";
  // The check above measures how quickly the agent ends. This one makes sure that it has ended at
  // all, because the records below must not change while they are read and a second agent is about
  // to use the same folder.
  ASSERT_TRUE(WaitFor([&] { return agent->Ended(); }));

  std::set<std::string> interrupted;
  // The "file" field holds the full path, so later lookups go through Top(name).
  for (const auto& e : core_->Entries()) {
    if (e.message.starts_with("Error creating task: ")) interrupted.insert(e.FieldText("file").value_or(""));
  }
  EXPECT_GE(interrupted.size(), 1u) << "no upload was under way at the stop";
  // At most four uploads run at the same time, so a stop can cut off no more than that.
  EXPECT_LE(interrupted.size(), 4u);
  int inProcessing = 0;
  for (const auto& name : names) {
    const bool top = fsys::exists(watched_ / name), processing = In("processing", name);
    // As both are booleans, "not equal" means exactly one of them: neither lost nor present twice.
    EXPECT_NE(top, processing) << name << " is in exactly one place";
    auto record = RecordOf(name);
    ASSERT_TRUE(record) << name;
    if (processing) {
      ++inProcessing;
      EXPECT_EQ(record->TaskState, "running") << name;
      EXPECT_FALSE(record->TaskId.IsZero()) << name;
    } else {
      EXPECT_EQ(record->TaskState, "pending") << name;
      EXPECT_EQ(record->File, Top(name)) << name;
    }
  }
  // The four files whose tasks were awaited before the stop. The upper bound below makes sure that
  // something is left for the restarted agent to do.
  EXPECT_GE(inProcessing, 4);
  EXPECT_LT(inProcessing, static_cast<int>(names.size()));

  // Without this the remaining uploads would each be held for 4 seconds again.
  ASSERT_FALSE(sim_.Call("DELETE", "/_sim/faults").is_null());
  // Uses the same database, folder and trigger, so it starts from the pending records that the
  // first agent left behind.
  auto restarted = StartAgent();
  ASSERT_TRUE(WaitFor(
      [&] {
        return std::ranges::all_of(names, [&](const auto& name) { return In("processing", name) && TaskOf(name); });
      },
      30s));
  restarted->Stop();

  std::map<std::string, std::vector<std::string>> tasksByName;
  for (const auto& task : sim_.Tasks()) {
    tasksByName[task["file_name"].get<std::string>()].push_back(task["id"].get<std::string>());
  }
  for (const auto& name : names) {
    const auto& tasks = tasksByName[name];
    ASSERT_FALSE(tasks.empty()) << name;
    // With two tasks under one name, the record may follow either, but it has to be one that the
    // service knows.
    EXPECT_NE(std::find(tasks.begin(), tasks.end(), RecordOf(name)->TaskId.String()), tasks.end()) << name;
    if (tasks.size() > 1) {
      EXPECT_EQ(tasks.size(), 2u) << name;
      EXPECT_TRUE(interrupted.contains(Top(name))) << name << " has a second task without a cut-off upload";
    }
  }
}

// Entries that someone else put into a shared watched folder. Whatever they are, the files beside them are
// uploaded and filed, nothing outside the folder is read, the agent stops within a second, and the log says once
// what was skipped.
struct HostileCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // Plants the entry `entry` (a path in the watched folder); `outside` is a folder beside it holding a private file.
  std::function<void(const fsys::path& entry, const fsys::path& outside)> plant;
  // The entries carry document-like extensions, so that it is their kind and not their name that
  // gets them skipped.
  const char* entry;
  const char* skippedAs;  // how the log describes it
};

class HostileEntryTest : public TriggerFlowTest, public ::testing::WithParamInterface<HostileCase> {
 protected:
  // Drops `name`, waits for its task, completes it and waits for it to be filed.
  void UploadAndFile(const std::string& name, const std::string& content, const std::string& filedAs) {
    // `filedAs` is separate from `name` because a file can get a number in "completed" when its
    // name is taken there. A failed ASSERT leaves this helper only, and the test goes on.
    WriteFile(watched_ / name, content);
    ASSERT_TRUE(WaitFor([&] { return In("processing", name) && TaskOf(name); })) << name << " " << StateOf(name);
    Complete(*TaskOf(name));
    ASSERT_TRUE(WaitFor([&] { return In("completed", filedAs); })) << filedAs;
    EXPECT_EQ(ReadFile(watched_ / "completed" / filedAs), content);
  }
};

// Stops the agent and the monitor and waits a second at most for both to have ended.
bool StopsWithinASecond(const std::shared_ptr<Agent>& agent, std::unique_ptr<TaskStatusMonitor>& monitor) {
  // Declared before the thread that sets it, so the thread is joined before the flag goes away.
  // Stop runs on a thread of its own so that a blocking call shows as false; the join on return
  // still waits for it. Ended is asked for as well, since Stop may return before the agent has
  // ended.
  std::atomic<bool> stopped{false};
  std::jthread stopping([&] {
    agent->Stop();
    monitor->Stop();
    stopped = true;
  });
  return WaitFor([&] { return stopped.load() && agent->Ended(); }, 1s);
}

TEST_P(HostileEntryTest, TheFilesBesideItAreUploadedAndFiledAndNothingOutsideIsRead) {
  const HostileCase& c = GetParam();
  TempDir outside;
  WriteFile(outside / "secret.txt", "private");
  const fsys::path entry = watched_ / c.entry;
  // Planted before the agent starts, so the entry is there from the first pass on, beside the
  // files that have to get through.
  c.plant(entry, outside.path());

  auto agent = StartAgent();
  auto monitor = StartMonitor();
  UploadAndFile("a.txt", "first", "a.txt");
  UploadAndFile("b.txt", "second", "b.txt");  // many passes later, the trigger still takes new files

  EXPECT_EQ(sim_.Tasks().size(), 2u) << "only the two files were uploaded";
  EXPECT_EQ(UploadsNamed(c.entry), 0);
  // symlink_status looks at the entry itself. A plain exists would follow a link, and a link to
  // itself leads nowhere.
  EXPECT_TRUE(fsys::exists(fsys::symlink_status(entry))) << "the entry is left where it is";
  EXPECT_EQ(ReadFile(outside / "secret.txt"), "private");
  const std::string skipped = fmt::format(
      "Skipping '{}': it is {}, and only regular files are taken from a trigger folder (links are not followed)",
      entry.string(), c.skippedAs);
  // Uploading and filing two files takes many passes at 10 ms intervals, so a message logged at
  // each pass would appear far more than once.
  EXPECT_EQ(core_->WithMessage(skipped).size(), 1u) << "said once, not at every pass";

  EXPECT_TRUE(StopsWithinASecond(agent, monitor));
}

// Binding creates the entry in the folder, and it stays there after the descriptor is closed. The
// strict length check leaves room for the terminating zero, which the zeroed address supplies.
void MakeSocketAt(const fsys::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  ASSERT_LT(text.size(), sizeof(addr.sun_path));
  std::copy(text.begin(), text.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

// Opening a FIFO for reading blocks until a writer comes, a socket cannot be opened as a file at
// all, the first link would lead to the private file, the second never resolves, and the folder
// hides a document one level down that must not be uploaded either.
INSTANTIATE_TEST_SUITE_P(
    Entries, HostileEntryTest,
    ::testing::Values(
        HostileCase{"Fifo", [](const fsys::path& e, const fsys::path&) { ASSERT_EQ(::mkfifo(e.c_str(), 0644), 0); },
                    "stuck.txt", "a FIFO"},
        HostileCase{"Socket", [](const fsys::path& e, const fsys::path&) { MakeSocketAt(e); }, "s.pdf", "a socket"},
        HostileCase{"LinkToAFileOutside",
                    [](const fsys::path& e, const fsys::path& out) { fsys::create_symlink(out / "secret.txt", e); },
                    "leak.txt", "a symbolic link"},
        HostileCase{"LinkLoop", [](const fsys::path& e, const fsys::path&) { fsys::create_symlink(e, e); }, "loop.pdf",
                    "a symbolic link"},
        HostileCase{"FolderNamedLikeADocument",
                    [](const fsys::path& e, const fsys::path&) {
                      fsys::create_directory(e);
                      WriteFile(e / "inner.pdf", "%PDF %%EOF");
                    },
                    "archive.zip", "a folder"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two files of a 255-byte name, one after the other: the second is filed under a shortened numbered name.
TEST_F(TriggerFlowTest, TwoFilesOfA255ByteNameAreBothFiled) {
  std::string name;
  for (int i = 0; i < 83; ++i) name += "\xe6\x96\x87";  // 83 three-byte characters
  name += ".txt";                                       // 253 bytes
  // Adding " (2)" to the 253-byte name would give 257 bytes, over the 255 a file name may have. So
  // one whole three-byte character is dropped: 82 * 3 + 8 = 254. Cutting at a plain byte count
  // could split a character.
  std::string second;
  for (int i = 0; i < 82; ++i) second += "\xe6\x96\x87";
  second += " (2).txt";

  auto agent = StartAgent();
  auto monitor = StartMonitor();
  // Both rounds drop the same name. The first file is filed before the second arrives, so
  // "processing" has the name free again and the clash happens in "completed".
  for (const auto& [content, filedAs] : {std::pair{"first", name}, std::pair{"second", second}}) {
    WriteFile(watched_ / name, content);
    ASSERT_TRUE(WaitFor([&] { return In("processing", name) && TaskOf(name); })) << StateOf(name);
    Complete(*TaskOf(name));
    ASSERT_TRUE(WaitFor([&] { return In("completed", filedAs); })) << content;
    EXPECT_EQ(ReadFile(watched_ / "completed" / filedAs), content);
  }
  EXPECT_TRUE(WaitFor([&] { return StateOf(second) == "completed"; }));
  WriteFile(watched_ / "after.txt", "after");
  EXPECT_TRUE(WaitFor([&] { return In("processing", "after.txt"); }));

  EXPECT_TRUE(StopsWithinASecond(agent, monitor));
}

// An outcome folder that cannot be read while a task finishes: the file waits in "processing" (said in the log,
// tried again at the next cycle), the other files go on, a stop ends everything at once, and once the folder can
// be read again the file is filed under its own name.
TEST_F(TriggerFlowTest, AnUnreadableOutcomeFolderHoldsUpOnlyItsOwnFiles) {
  nolvo::testing::ScopedPermissionChecks checked;  // before the agent's threads start, which inherit it
  // A process running as root passes over permission bits; the folder below would then stay
  // readable and the test would prove nothing.
  ASSERT_TRUE(checked.Effective()) << "permission bits cannot be made to hold for this test";
  for (const char* sub : {"processing", "completed", "failed", "canceled", "timed-out"}) {
    fsys::create_directories(watched_ / sub);
  }
  // The folder has to exist already, with its rights taken away, before the monitor tries to file
  // anything into it.
  fsys::permissions(watched_ / "completed", fsys::perms::none);

  auto agent = StartAgent();
  auto monitor = StartMonitor();
  WriteFile(watched_ / "e.txt", "held up");
  ASSERT_TRUE(WaitFor([&] { return In("processing", "e.txt") && TaskOf("e.txt"); }));
  Complete(*TaskOf("e.txt"));
  const std::string cannotMove = "Could not move file " + (watched_ / "processing" / "e.txt").string() +
                                 " to folder: " + (watched_ / "completed").string();
  ASSERT_TRUE(WaitFor([&] { return core_->Contains(cannotMove); }));
  EXPECT_NE(StateOf("e.txt"), "completed") << "kept in progress for the next cycle";

  // Another file of the same trigger goes its way meanwhile.
  WriteFile(watched_ / "other.txt", "other");
  ASSERT_TRUE(WaitFor([&] { return In("processing", "other.txt") && TaskOf("other.txt"); }));
  // Ends as failed and not as completed, so that its outcome folder is one that can be used.
  ASSERT_FALSE(
      sim_.Call("PUT", "/_sim/tasks/" + TaskOf("other.txt")->String() + "/state", {{"state", "failed"}}).is_null());
  ASSERT_TRUE(WaitFor([&] { return In("failed", "other.txt"); }));

  // Stopped while "e.txt" is still stuck, so a repeated failing move must not hold up the stop.
  EXPECT_TRUE(StopsWithinASecond(agent, monitor));

  fsys::permissions(watched_ / "completed", fsys::perms::owner_all);
  // A new monitor is enough without an agent: the file is in "processing" and its record has its
  // task, so there is nothing left to upload.
  monitor = StartMonitor();
  ASSERT_TRUE(WaitFor([&] { return In("completed", "e.txt"); }));
  EXPECT_EQ(ReadFile(watched_ / "completed" / "e.txt"), "held up");
  // One entry only: the failed attempts left no partial or numbered copy behind.
  EXPECT_EQ(std::distance(fsys::directory_iterator(watched_ / "completed"), fsys::directory_iterator()), 1);
  EXPECT_TRUE(WaitFor([&] { return StateOf("e.txt") == "completed"; }));
  monitor->Stop();
}

}  // namespace
}  // namespace nolvo::triggers
