// The user-interface operations through the dispatcher, over a real HeadlessApp signed in to the cloud simulator
// (or a fresh configuration directory), as the window and the browser call them: a name and a JSON array in, a
// JSON text or an error's text out.
#include "app/bridge_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "app/requeue_file.h"
#include "demo_setup.h"
#include "domain/json_text.h"
#include "logging/memory_core.h"
#include "support/sim_process.h"
#include "support/test_support.h"

namespace nolvo::app {
namespace {

using namespace std::chrono_literals;
using domain::Json;
using nolvo::testing::DemoSetup;
using nolvo::testing::DropFile;
using nolvo::testing::SimProcess;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
namespace stdfs = std::filesystem;

// Drives the bridge by operation name and JSON text, then checks the reply together with its
// effects on the folders, the record store, the log and the simulator. BridgeDispatcherTest builds
// the chain in a fixed order: simulator, configuration directory, HeadlessApp, dispatcher; each
// test picks a starting state and then works through the helpers Call, Ok and Err. The app's
// agents run in the background, so effects are awaited with WaitFor rather than checked straight
// after a call. RequeueFileTest leaves out the app and the simulator and calls RequeueTrackedFile
// directly on a SQLite store and a folder.
constexpr const char* kDemoTriggerShort = "c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01";

HeadlessAppOptions FastOptions() {
  HeadlessAppOptions o;
  o.triggerAgents.lockRetryInterval = 50ms;
  o.triggerAgents.discovery.interval = 50ms;
  o.triggerAgents.creator.interval = 20ms;
  o.triggerAgents.creator.holdBack = 100ms;
  o.exportInterval = 30ms;
  o.monitor.interval = 30ms;
  return o;
}

// Turns the hyphenated form, which kDemoTriggerShort holds, into the form the interface's JSON
// carries. The parse result is dereferenced unchecked, so only well-formed identifiers may be
// passed.
std::string ShortId(std::string_view uuid) { return domain::ParseUuid(uuid)->String(); }

// StartSignedIn and StartSignedOut each run the whole start sequence, so a test calls just one of
// them. A test that needs special simulator arguments calls StartSim, fills `setup` and calls
// StartApp itself, in that order, because the configuration contains the simulator's URL.
class BridgeDispatcherTest : public ::testing::Test {
 protected:
  void StartSim(std::vector<std::string> args = {"--step-ms", "0"}) {
    sim = std::make_unique<SimProcess>(args, dir.path());
    ASSERT_TRUE(sim->Running()) << sim->Stderr();
  }
  // Signed in, the demo trigger and exporter bound and enabled.
  void StartSignedIn() {
    StartSim();
    setup = DemoSetup::Write(dir.path(), sim->Url());
    StartApp();
  }
  // A configuration directory whose context points at the simulator but holds no credentials yet.
  void StartSignedOut() {
    StartSim();
    // Fills in by hand the paths that DemoSetup::Write supplies in the signed-in case. Only the
    // trigger folder is created.
    setup.configDir = dir / "config";
    setup.triggerFolder = dir / "in";
    setup.exporterFolder = dir / "out";
    stdfs::create_directories(setup.triggerFolder);
    const std::string port = sim->Url().substr(sim->Url().rfind(':') + 1);
    nolvo::testing::WriteFile(
        setup.configDir / "contexts.yaml",
        "current-context: live\ncontexts:\n- name: live\n  url: http://api.localhost:" + port + "\n");
    StartApp();
  }
  // With `expectStarted` false a failed start is tolerated, not demanded: the dispatcher is built
  // either way, and the test checks the failure itself. A failed ASSERT in here leaves only this
  // helper, not the calling test.
  void StartApp(bool expectStarted = true) {
    auto appDir = config::NewAppDirectoryInDir(setup.configDir.string());
    ASSERT_TRUE(appDir);
    app = std::make_unique<HeadlessApp>(logging::Logger(log), *appDir, FastOptions());
    auto started = app->Start(appCtx);
    if (expectStarted) {
      ASSERT_TRUE(started) << started.error().Text();
    }
    bridge = std::make_unique<BridgeDispatcher>(*app, logging::Logger(log));
    bridge->AttachEventSink();
  }
  // `app` is still null when a start helper gave up early. Stopping here ends the app while the
  // simulator and the folders still exist.
  void TearDown() override {
    if (app) app->Stop();
  }

  // The default is an empty array, the argument list of an operation without parameters. The body
  // comes back as raw text, which matters where a test compares the exact bytes.
  BridgeReply Call(std::string_view op, const Json& args = Json::array()) { return bridge->Dispatch(op, args.dump()); }
  // A refused call is recorded as a failure but does not end the test; the null returned then
  // would also equal the nullptr that some callers compare with, so the EXPECT in here is what
  // reports it.
  Json Ok(std::string_view op, const Json& args = Json::array()) {
    BridgeReply r = Call(op, args);
    EXPECT_TRUE(r.ok) << op << ": " << r.body;
    return r.ok ? Json::parse(r.body) : Json();
  }
  // The counterpart of Ok: the body of a failed reply is plain text, so it is returned without
  // parsing.
  std::string Err(std::string_view op, const Json& args = Json::array()) {
    BridgeReply r = Call(op, args);
    EXPECT_FALSE(r.ok) << op << " answered " << r.body;
    return r.body;
  }
  // Asks for the list anew on each call, so it can be polled inside WaitFor to follow a changing
  // status.
  Json DemoTrigger() {
    for (const Json& t : Ok("GetTriggers")) {
      if (t["id"]["triggerId"] == ShortId(kDemoTriggerShort)) return t;
    }
    ADD_FAILURE() << "the demo trigger is not listed";
    return {};
  }
  // Counts exact matches over everything logged since the fixture was built, so a test whose
  // earlier calls logged the same message has to compare with a count taken before.
  int CountLog(std::string_view message) {
    int n = 0;
    for (const auto& e : log->Entries()) n += e.message == message;
    return n;
  }

  // The order matters for destruction, which runs backwards: the dispatcher goes before the app it
  // was built on, the app before the simulator, and the directory last.
  TempDir dir;
  std::unique_ptr<SimProcess> sim;
  DemoSetup setup;
  std::shared_ptr<logging::MemoryCore> log = std::make_shared<logging::MemoryCore>(logging::Level::Debug);
  Context appCtx = Context::WithCancel(Context::Background());
  std::unique_ptr<HeadlessApp> app;
  std::unique_ptr<BridgeDispatcher> bridge;
};

TEST_F(BridgeDispatcherTest, BeforeSignInTheServiceOperationsFailAndTheOthersAnswer) {
  StartSignedOut();
  EXPECT_EQ(Ok("IsLoggedIn"), false);
  // Well-formed identifiers, so that the calls get past the reading of their arguments and fail
  // for want of the services alone.
  const Json trigger = {{"id", {{"projectId", "jxRO5oIrRNeuHoxkR1Ks0g"}, {"triggerId", "yfD4lfuYS5-aLh1eO3psAQ"}}}};
  const Json exporter = {{"id", {{"projectId", "jxRO5oIrRNeuHoxkR1Ks0g"}, {"exporterId", "yfD4lfuYS5-aLh1eO3psAQ"}}}};
  const std::vector<std::pair<std::string, Json>> needServices = {
      {"GetTriggers", Json::array()},
      {"GetTrigger", Json::array({kDemoTriggerShort, kDemoTriggerShort})},
      {"SaveTrigger", Json::array({trigger})},
      {"GetExporters", Json::array()},
      {"GetExporter", Json::array({kDemoTriggerShort, kDemoTriggerShort})},
      {"SaveExporter", Json::array({exporter})},
      {"GetFileTaskStates", Json::array()},
  };
  for (const auto& [op, args] : needServices) {
    EXPECT_EQ(Err(op, args), ErrServicesNotReady.Text()) << op;
  }
  // The stores exist from the start: an empty activity log is null, an unknown event is not found.
  EXPECT_EQ(Call("GetEvents").body, "null");
  EXPECT_EQ(Err("GetEvent", Json::array({"yfD4lfuYS5-aLh1eO3psAQ"})), "Event not found");
  // The inner array is the operation's single argument, an empty list of paths. With nothing to do
  // it succeeds even before sign-in.
  EXPECT_EQ(Ok("ReprocessFiles", Json::array({Json::array()})), nullptr);
}

TEST_F(BridgeDispatcherTest, SignInBuildsTheServicesAndAStatusChangeReachesEverySubscriber) {
  StartSignedOut();
  // A wrong code has to leave the app signed out, so that the right one can still be tried
  // afterwards.
  EXPECT_NE(Err("RetrieveKey", Json::array({"WRONG1"})), "");
  EXPECT_EQ(Ok("IsLoggedIn"), false);

  EXPECT_EQ(Ok("RetrieveKey", Json::array({"ABC123"})), nullptr);
  EXPECT_EQ(Ok("IsLoggedIn"), true);
  EXPECT_EQ(Ok("InitServices"), nullptr);
  // A second call (another tab) leaves the running services alone.
  EXPECT_EQ(Ok("InitServices"), nullptr);

  // Atomic, so that the test can poll the counts while listeners add to them, whatever thread they
  // are called on.
  std::atomic<int> first = 0, second = 0;
  auto a = bridge->Subscribe([&](std::string_view e) { first += e == "triggersUpdated"; });
  auto b = bridge->Subscribe([&](std::string_view e) { second += e == "triggersUpdated"; });

  Json trigger = DemoTrigger();
  EXPECT_EQ(trigger["enabled"], false);
  trigger["enabled"] = true;
  // The signed-out configuration binds no folder to any trigger, so the folder is supplied
  // together with the switch.
  trigger["folder"] = setup.triggerFolder.string();
  EXPECT_EQ(Ok("SaveTrigger", Json::array({trigger})), nullptr);
  ASSERT_TRUE(WaitFor([&] { return first > 0 && second > 0; }));
  // Saving returns before the agent has necessarily started, so the status is awaited: 1 once
  // enabled, and 0 further down once disabled.
  EXPECT_TRUE(WaitFor([&] { return DemoTrigger()["status"] == 1; }));

  // An unsubscribed listener hears nothing more.
  b.reset();
  // Read only after the subscription has ended, so a notification that came in earlier cannot be
  // mistaken for a late one.
  const int before = second;
  trigger["enabled"] = false;
  EXPECT_EQ(Ok("SaveTrigger", Json::array({trigger})), nullptr);
  // Waiting until the status has really changed gives the equal counts below their meaning;
  // compared right after the save, they could match simply because nothing had happened yet.
  ASSERT_TRUE(WaitFor([&] { return DemoTrigger()["status"] == 0; }));
  EXPECT_EQ(second, before);
}

TEST_F(BridgeDispatcherTest, TriggersAndExportersInTheirJsonForms) {
  StartSignedIn();
  const Json triggers = Ok("GetTriggers");
  ASSERT_TRUE(triggers.is_array());
  // Only file-system triggers are offered: the demo project's "Default".
  EXPECT_EQ(triggers.size(), 1u);
  const Json demo = DemoTrigger();
  EXPECT_EQ(demo["name"], "Default");
  EXPECT_EQ(demo["project_name"], "Demo project");
  EXPECT_EQ(demo["folder"], setup.triggerFolder.string());
  EXPECT_EQ(demo["enabled"], true);

  // Either identifier form finds the trigger. Its status moves on while the agent starts, so it is left out.
  const auto withoutStatus = [](Json trigger) {
    trigger.erase("status");
    return trigger;
  };
  const std::string project = demo["id"]["projectId"], trigger = demo["id"]["triggerId"];
  for (const auto& [p, t] : std::vector<std::pair<std::string, std::string>>{
           {project, trigger}, {nolvo::testing::kDemoProjectId, nolvo::testing::kDemoTriggerId}}) {
    EXPECT_EQ(withoutStatus(Ok("GetTrigger", Json::array({p, t}))), withoutStatus(demo)) << p << " " << t;
  }

  const Json exporters = Ok("GetExporters");
  ASSERT_EQ(exporters.size(), 1u);
  const Json exporter =
      Ok("GetExporter", Json::array({nolvo::testing::kDemoProjectId, nolvo::testing::kDemoExporterId}));
  EXPECT_EQ(exporter["name"], "Default");
  EXPECT_EQ(exporter["folder"], setup.exporterFolder.string());
  const std::vector<std::string> members = {"id",      "name",  "project_name", "folder", "export_all_tasks",
                                            "enabled", "status",  "status_reason"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : exporter.items()) keys.push_back(key);
  EXPECT_EQ(keys, members);

  Json changed = exporter;
  changed["folder"] = (dir / "elsewhere").string();
  // The service refuses a folder that does not exist, with its reason.
  EXPECT_NE(Err("SaveExporter", Json::array({changed})).find("folder does not exist"), std::string::npos);
  stdfs::create_directories(dir / "elsewhere");
  EXPECT_EQ(Ok("SaveExporter", Json::array({changed})), nullptr);
  EXPECT_EQ(Ok("GetExporter", Json::array({nolvo::testing::kDemoProjectId, nolvo::testing::kDemoExporterId}))["folder"],
            changed["folder"]);
}

TEST_F(BridgeDispatcherTest, BadArgumentsFailWithTheReadingError) {
  StartSignedIn();
  struct Case {
    std::string op;
    std::string args;  // raw text
    std::string error;
  };
  const std::vector<Case> cases = {
      {"GetTrigger", R"(["not-an-id", "yfD4lfuYS5-aLh1eO3psAQ"])", "invalid entity ID"},
      {"GetExporter", R"(["jxRO5oIrRNeuHoxkR1Ks0g", "x"])", "invalid entity ID"},
      {"GetEvent", R"(["12345"])", "invalid entity ID"},
      {"GetTrigger", R"(["jxRO5oIrRNeuHoxkR1Ks0g"])", "GetTrigger expects 2 arguments, got 1"},
      {"GetTrigger", R"([1, 2])", "argument 1 of GetTrigger must be a text"},
      {"IsLoggedIn", R"([true])", "IsLoggedIn expects 0 arguments, got 1"},
      {"GetTriggers", R"({"a": 1})", "GetTriggers: the arguments must be a JSON array"},
      {"ReprocessFiles", R"(["/a"])", "argument 1 of ReprocessFiles must be a list of file paths"},
      {"ReprocessFiles", R"([[{"path": "/a"}]])", "argument 1 of ReprocessFiles must be a list of file paths"},
      {"ReprocessFiles", R"([["/a", {"pathBytes": 1}]])", "argument 1 of ReprocessFiles must be a list of file paths"},
      {"ReprocessFiles", R"([[{"pathBytes": "r\ufffdtry"}]])", "argument 1 of ReprocessFiles: "},
      // A trigger whose identifier is not in short form is refused before the service sees it.
      {"SaveTrigger",
       fmt::format(R"([{{"id": {{"projectId": "{}", "triggerId": "{}"}}, "enabled": true}}])",
                   nolvo::testing::kDemoProjectId, nolvo::testing::kDemoTriggerId),
       "invalid entity ID"},
  };
  for (const Case& c : cases) {
    const BridgeReply r = bridge->Dispatch(c.op, c.args);
    EXPECT_FALSE(r.ok) << c.op << " " << c.args;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.op << " " << c.args << " -> " << r.body;
  }
  EXPECT_FALSE(bridge->Dispatch("GetTriggers", "[").ok);
  // Unknown operations, including near misses, are refused without running anything.
  for (const char* op : {"getTriggers", "Stop", "", "GetTriggers "}) {
    EXPECT_FALSE(bridge->Knows(op)) << op;
    EXPECT_FALSE(bridge->Dispatch(op, "[]").ok) << op;
  }
  for (std::string_view op : kBridgeOperations) EXPECT_TRUE(bridge->Knows(op)) << op;
  // The trigger is still enabled: the refused save changed nothing.
  EXPECT_EQ(DemoTrigger()["enabled"], true);
}

TEST_F(BridgeDispatcherTest, AFailedFirstLoadingOfTriggersIsRepeatedByGetTriggersOnly) {
  // The simulator is told to fail project requests, which makes the app's first loading of the
  // triggers fail during its start.
  StartSim({"--step-ms", "0", "--fault", "projects:fail-next=20"});
  setup = DemoSetup::Write(dir.path(), sim->Url());
  StartApp(/*expectStarted=*/false);
  ASSERT_TRUE(app->TriggerLoadErr().has_value());
  const std::string loadError = app->TriggerLoadErr()->Text();
  // The faults are lifted before the operations are called, so the errors that follow come from
  // what the app kept of its start and not from a service that still fails.
  ASSERT_NE(sim->Call("DELETE", "/_sim/faults"), nullptr);

  // Asked twice to show that reporting the kept error does not clear it.
  EXPECT_EQ(Err("GetTriggers"), loadError);
  EXPECT_EQ(Err("GetTriggers"), loadError);
  // The kept error belongs to the list alone: a single trigger and the exporters are still
  // answered.
  EXPECT_EQ(Ok("GetTrigger", Json::array({nolvo::testing::kDemoProjectId, nolvo::testing::kDemoTriggerId}))["name"],
            "Default");
  EXPECT_EQ(Ok("GetExporters").size(), 1u);
}

TEST_F(BridgeDispatcherTest, EscapingExceptionsBecomePanicErrorsAndAreLogged) {
  StartSignedIn();
  // No picker has been set yet, so this is the answer of an interface without a folder chooser.
  EXPECT_EQ(Err("SelectFolder"), "there is no folder chooser in this interface; type the folder's path instead");

  struct Case {
    std::function<Result<std::string>()> picker;
    bool ok;
    std::string body;
  };
  // An error that the picker returns keeps its text, while an exception gets "panic: " in front. A
  // successful answer is JSON, so a path comes back in quotes and a cancelled choice as an empty
  // JSON text, not as an error.
  const std::vector<Case> cases = {
      {[] { return std::string("/home/user/in"); }, true, R"("/home/user/in")"},
      {[] { return std::string(); }, true, R"("")"},  // cancelled
      {[]() -> Result<std::string> { return Fail("no display"); }, false, "no display"},
      {[]() -> Result<std::string> { throw std::runtime_error("chooser exploded"); }, false, "panic: chooser exploded"},
  };
  for (const Case& c : cases) {
    // Replaces the picker of the case before, so a single dispatcher serves all cases; the
    // throwing one must not harm it.
    bridge->SetFolderPicker(c.picker);
    const BridgeReply r = Call("SelectFolder");
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.body, c.body);
  }
  bool logged = false;
  for (const auto& e : log->Entries()) {
    // The log message is the exception's own text, without the "panic: " that the reply carries;
    // that word appears as the key of a field instead.
    if (e.message != "chooser exploded" || e.level != logging::Level::Error) continue;
    std::set<std::string> keys;
    for (const auto& f : e.fields) keys.insert(f.key);
    logged = keys.contains("panic") && keys.contains("stack_trace");
  }
  EXPECT_TRUE(logged) << log->AllText();
}

TEST_F(BridgeDispatcherTest, DirectoryExistsIsTrueForFoldersAndFilesAndFalseOtherwise) {
  StartSignedIn();
  nolvo::testing::WriteFile(dir / "a-file.txt", "x");
  // Raw texts, so that arguments that are missing, of the wrong type or not JSON can be passed
  // too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Json::array({dir.str()}).dump(), "true"},
      {Json::array({(dir / "a-file.txt").string()}).dump(), "true"},
      {Json::array({(dir / "missing").string()}).dump(), "false"},
      {Json::array({(dir / "a-file.txt" / "below").string()}).dump(), "false"},  // the test itself fails
      {"[]", "false"},
      {"[42]", "false"},
      {"not json", "false"},
  };
  for (const auto& [args, expected] : cases) {
    const BridgeReply r = bridge->Dispatch("DirectoryExists", args);
    // This operation answers "false" to bad arguments, where GetTrigger and others return an
    // error, so `ok` has to hold in each case.
    EXPECT_TRUE(r.ok) << args;
    EXPECT_EQ(r.body, expected) << args;
  }
}

TEST_F(BridgeDispatcherTest, FilesAndEventsOfARunInTheirJsonForms) {
  StartSignedIn();
  EXPECT_EQ(Ok("GetFileTaskStates"), Json::array());
  EXPECT_EQ(Call("GetEvents").body, "null");

  DropFile(setup.triggerFolder, "invoice.pdf");
  // The name decides the outcome: with "fail" in it the task ends as failed, so one run yields a
  // file of each kind.
  DropFile(setup.triggerFolder, "broken-fail.txt");
  // The status monitor moves the files of a cycle first and records their outcomes after, together.
  const auto filed = [&](const std::string& name, const std::string& outcome) {
    return setup.WhereIs(name) == outcome &&
           app->FileTaskStateStore()->Get((setup.triggerFolder / outcome / name).string()).has_value();
  };
  ASSERT_TRUE(WaitFor([&] { return filed("invoice.pdf", "completed") && filed("broken-fail.txt", "failed"); }, 20s));
  // A record whose trigger the service no longer offers is left out and logged once per call.
  ASSERT_TRUE(
      app->FileTaskStateStore()->AddPending((setup.triggerFolder / "orphan.pdf").string(),
                                            domain::TriggerId{*domain::NewEntityIdFrom("jxRO5oIrRNeuHoxkR1Ks0g"),
                                                              *domain::NewEntityIdFrom("AAAAAAAAAAAAAAAAAAAAAA")}));
  // GetFileTaskStates was already called once at the top of the test, so the message is in the log
  // and only the increase can be checked.
  const int before = CountLog("GetFileTaskStates completing");

  const Json states = Ok("GetFileTaskStates");
  // Three records exist, but the orphan is left out, and its missing trigger does not make the
  // call fail.
  ASSERT_EQ(states.size(), 2u) << states.dump(2);
  std::map<std::string, Json> byName;
  for (const Json& s : states) byName[s["file"]] = s;
  const Json& ok = byName["invoice.pdf"];
  // The record follows its file into the outcome folder.
  EXPECT_EQ(ok["path"], (setup.triggerFolder / "completed" / "invoice.pdf").string());
  EXPECT_EQ(ok["projectName"], "Demo project");
  EXPECT_EQ(ok["triggerName"], "Default");
  EXPECT_EQ(ok["hasTask"], true);
  EXPECT_EQ(ok["isCompleted"], true);
  EXPECT_EQ(ok["taskState"], "Completed");
  EXPECT_EQ(byName["broken-fail.txt"]["taskState"], "Error (failed)");
  EXPECT_EQ(byName["broken-fail.txt"]["isError"], true);
  EXPECT_EQ(CountLog("GetFileTaskStates completing"), before + 1);
  // An absolute count works here: the orphan was added just before the one call that could meet
  // it.
  EXPECT_EQ(
      CountLog("GetFileTaskStates trigger not found, continuing: {jxRO5oIrRNeuHoxkR1Ks0g AAAAAAAAAAAAAAAAAAAAAA}"), 1);

  const Json events = Ok("GetEvents");
  ASSERT_TRUE(events.is_array());
  ASSERT_FALSE(events.empty());
  const Json& first = events[0];
  // The identifier goes back in the form in which the list gave it, and the single event has to
  // equal the list's entry member by member.
  EXPECT_EQ(Ok("GetEvent", Json::array({first["id"]})), first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  // Compared in order, as for the exporter, so the members' sequence is fixed too. Both the
  // trigger and the exporter members are present whichever kind of event comes first.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "time", "eventType", "triggerSuccessInfo", "triggerErrorInfo",
                                            "exporterSuccessInfo", "exporterErrorInfo"}));

  // The list is written as text record by record: byte for byte the text of the tree form of the store's list
  // (read again until no agent adds an event in between).
  EXPECT_TRUE(WaitFor([&] {
    auto listed = app->EventsStore()->Events();
    if (!listed) return false;
    Json tree = Json::array();
    for (const auto& e : *listed) tree.push_back(e);
    // Uses Call and not Ok, because parsing the body would hide differences in spacing, escaping
    // or member order.
    return Call("GetEvents").body == domain::JsonText(tree);
  }));
}

TEST_F(BridgeDispatcherTest, ARetriedFileGoesBackIntoItsFolderAndGetsANewTask) {
  StartSignedIn();
  DropFile(setup.triggerFolder, "scan-fail.pdf");
  // Records name the file where it lies now, as the status screen hands it back.
  const std::string path = (setup.triggerFolder / "failed" / "scan-fail.pdf").string();
  ASSERT_TRUE(WaitFor(
      [&] { return setup.WhereIs("scan-fail.pdf") == "failed" && app->FileTaskStateStore()->Get(path).has_value(); },
      20s));
  // The retried file ends in the same folder with the same state, so only a different task
  // identifier can tell the second run from the first. It has to be read before the retry.
  const std::string firstTask = app->FileTaskStateStore()->Get(path)->TaskId.String();
  const std::size_t tasksBefore = sim->Tasks().size();

  // Two levels of array: the outer one is the argument list, the inner one is the single argument,
  // a list of paths.
  EXPECT_EQ(Ok("ReprocessFiles", Json::array({Json::array({path})})), nullptr);
  // The file fails again (its name says so), but through a task of its own.
  ASSERT_TRUE(WaitFor(
      [&] {
        // The record can be absent for a while between the retry and the second filing, so the
        // lookup is checked before it is used.
        auto record = app->FileTaskStateStore()->Get(path);
        return record && record->TaskState == "failed" && record->TaskId.String() != firstTask;
      },
      20s));
  // Exactly one more: the retry must not upload the file twice.
  EXPECT_EQ(sim->Tasks().size(), tasksBefore + 1);
  EXPECT_EQ(setup.WhereIs("scan-fail.pdf"), "failed");
}

TEST_F(BridgeDispatcherTest, AFileDeletedFromItsOutcomeFolderLosesItsRecordAndTheOthersAreStillRetried) {
  StartSignedIn();
  DropFile(setup.triggerFolder, "gone-fail.pdf");
  DropFile(setup.triggerFolder, "kept-fail.pdf");
  const std::string gone = (setup.triggerFolder / "failed" / "gone-fail.pdf").string();
  const std::string kept = (setup.triggerFolder / "failed" / "kept-fail.pdf").string();
  // Both files have to be filed and recorded before one is deleted; otherwise a move or a record
  // still to come could mix with the deletion.
  ASSERT_TRUE(WaitFor(
      [&] {
        return app->FileTaskStateStore()->Get(gone).has_value() && app->FileTaskStateStore()->Get(kept).has_value() &&
               setup.WhereIs("gone-fail.pdf") == "failed" && setup.WhereIs("kept-fail.pdf") == "failed";
      },
      20s));
  const std::string keptTask = app->FileTaskStateStore()->Get(kept)->TaskId.String();
  // Deletes the file behind the agent's back; its record stays and still names this path.
  stdfs::remove(gone);

  // The vanished file comes first: the one after it is retried all the same, and the call succeeds.
  EXPECT_EQ(Ok("ReprocessFiles", Json::array({Json::array({gone, kept})})), nullptr);
  EXPECT_TRUE(Is(app->FileTaskStateStore()->Get(gone).error(), persistence::ErrFileTaskStateNotFound));
  ASSERT_TRUE(WaitFor(
      [&] {
        auto record = app->FileTaskStateStore()->Get(kept);
        return record && record->TaskState == "failed" && record->TaskId.String() != keptTask;
      },
      20s));
  // The removal is logged once, with the path of the vanished file, although the call itself
  // reports success.
  EXPECT_EQ(CountLog("File '" + gone + "' is no longer in its watched folder; its record was removed"), 1);
}

// What the status screen sends back for a row: the exact key when the row carries one, its path otherwise.
Json RetryKeyOf(const Json& row) {
  if (row.contains("pathBytes")) return Json{{"pathBytes", row["pathBytes"]}};
  return row["path"];
}

TEST_F(BridgeDispatcherTest, AFileWhoseNameIsNotUtf8IsShownReadablyAndRetriedByTheKeyItsRowCarries) {
  // A Latin-1 name, as old Windows shares and archives have them; the service fails it every time.
  StartSim({"--step-ms", "0", "--marker", "try=failed"});
  setup = DemoSetup::Write(dir.path(), sim->Url());
  StartApp();
  const std::string name = "r\xe9try.txt";
  DropFile(setup.triggerFolder, name);
  const std::string path = (setup.triggerFolder / "failed" / name).string();
  ASSERT_TRUE(WaitFor(
      [&] {
        auto record = app->FileTaskStateStore()->Get(path);
        return setup.WhereIs(name) == "failed" && record && record->TaskState == "failed";
      },
      20s));
  const std::string firstTask = app->FileTaskStateStore()->Get(path)->TaskId.String();

  const Json states = Ok("GetFileTaskStates");
  ASSERT_EQ(states.size(), 1u) << states.dump();
  const Json& row = states[0];
  // Shown with the replacement character where the byte that is not UTF-8 stands.
  const std::string shown = "r\xEF\xBF\xBDtry.txt";
  EXPECT_EQ(row["file"], shown) << row.dump();
  EXPECT_EQ(row["path"], (setup.triggerFolder / "failed" / shown).string());
  EXPECT_EQ(row["isError"], true);

  EXPECT_EQ(Ok("ReprocessFiles", Json::array({Json::array({RetryKeyOf(row)})})), nullptr);
  ASSERT_TRUE(WaitFor(
      [&] {
        auto record = app->FileTaskStateStore()->Get(path);
        return record && record->TaskState == "failed" && record->TaskId.String() != firstTask;
      },
      20s));
  EXPECT_EQ(setup.WhereIs(name), "failed");
}

// The move back, on a store of its own: no agent runs, so the file and the record stay where the move left them.
class RequeueFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::make_unique<persistence::SqliteClient>((dir / "agent.db").string(), logging::Logger());
    ASSERT_TRUE(client->Connect());
    store = std::make_unique<persistence::FileTaskStateStore>(*client, logging::Logger());
    events = std::make_unique<persistence::EventsStore>(*client, logging::Logger());
    ledger = std::make_unique<FileLedger>(*store, *events);
    stdfs::create_directories(folder);
  }
  // The trigger's pending paths as the trigger loops see them.
  std::vector<std::string> PendingSeen() {
    std::vector<std::string> paths;
    EXPECT_TRUE(ledger->ForEachPending(trigger, [&](std::string_view path) { paths.emplace_back(path); }));
    return paths;
  }
  // A record in `state` for a file filed in `subfolder` ("" for the top, or for none at all); records name the
  // file where it lies.
  std::string Track(const std::string& name, std::string_view state, const std::string& subfolder) {
    const std::string path = (subfolder.empty() ? folder / name : folder / subfolder / name).string();
    const std::vector<std::string> files{path};
    ledger->RecordPending(files, trigger, [](std::size_t, const Status& added) { EXPECT_TRUE(added); });
    if (state != "pending") {
      EXPECT_TRUE(store->SetRunningState(path, *domain::NewEntityIdFrom("yfD4lfuYS5-aLh1eO3psAQ")));
      EXPECT_TRUE(ledger->RecordState({path, std::string(state), "", ""}));
    }
    if (!subfolder.empty()) nolvo::testing::WriteFile(folder / subfolder / name, "bytes of " + name);
    return path;
  }

  TempDir dir;
  stdfs::path folder = dir / "watched";
  domain::TriggerId trigger{*domain::NewEntityIdFrom("jxRO5oIrRNeuHoxkR1Ks0g"),
                            *domain::NewEntityIdFrom("yfD4lfuYS5-aLh1eO3psAQ")};
  std::unique_ptr<persistence::SqliteClient> client;
  std::unique_ptr<persistence::FileTaskStateStore> store;
  std::unique_ptr<persistence::EventsStore> events;
  std::unique_ptr<FileLedger> ledger;
  // The trigger's folder is the watched one; `away` says why it is away, when it is.
  struct WatchedFolder final : triggers::TriggerFolders {
    WatchedFolder(domain::TriggerId trigger, stdfs::path root) : trigger(trigger), root(std::move(root)) {}
    std::optional<triggers::BoundTriggerFolder> FolderOf(const domain::TriggerId& id) override {
      if (id != trigger) return std::nullopt;
      return triggers::BoundTriggerFolder{root.string(), away};
    }
    domain::TriggerId trigger;
    stdfs::path root;
    std::optional<Error> away;
  } folders{trigger, folder};
};

TEST_F(RequeueFileTest, TheFileReturnsToTheTopUnderAFreeNameAndItsRecordGoes) {
  struct Case {
    std::string name, state, subfolder;
    std::vector<std::string> taken;  // names already at the top
    std::string expected;            // name at the top afterwards
  };
  const std::vector<Case> cases = {
      {"a.pdf", "failed", "failed", {}, "a.pdf"},
      {"b.pdf", "completed", "completed", {}, "b.pdf"},
      {"c.pdf", "cancelled", "canceled", {}, "c.pdf"},
      {"d.pdf", "running", "processing", {}, "d.pdf"},
      {"e.pdf", "failed", "failed", {"e.pdf"}, "e (2).pdf"},
      {"f.pdf", "failed", "failed", {"f.pdf", "f (2).pdf"}, "f (3).pdf"},
      {"noext", "failed", "failed", {"noext"}, "noext (2)"},
      // The state and the folder disagree (a move that failed): the file is still found.
      {"g.pdf", "failed", "completed", {}, "g.pdf"},
      // Never uploaded: it is already at the top, only the record goes.
      {"h.pdf", "pending", "", {"h.pdf"}, "h.pdf"},
  };
  for (const Case& c : cases) {
    for (const auto& t : c.taken) nolvo::testing::WriteFile(folder / t, "other");
    const std::string path = Track(c.name, c.state, c.subfolder);
    if (c.state == "pending") {
      EXPECT_EQ(PendingSeen(), std::vector<std::string>{path}) << c.name;
    }
    auto moved = RequeueTrackedFile(*ledger, folders, path);
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().Text();
    EXPECT_EQ(*moved, (folder / c.expected).string()) << c.name;
    EXPECT_TRUE(stdfs::exists(folder / c.expected)) << c.name;
    if (!c.subfolder.empty()) {
      EXPECT_FALSE(stdfs::exists(folder / c.subfolder / c.name)) << c.name;
      EXPECT_EQ(nolvo::testing::ReadFile(folder / c.expected), "bytes of " + c.name);
    }
    EXPECT_TRUE(Is(store->Get(path).error(), persistence::ErrFileTaskStateNotFound)) << c.name;
    EXPECT_EQ(PendingSeen(), std::vector<std::string>{}) << c.name << ": the trigger loops see the record gone";
  }
}

// The watched folder is the trigger's, whatever it is called: a folder named like a subfolder keeps its files.
TEST_F(RequeueFileTest, AFolderNamedLikeASubfolderKeepsTheFile) {
  folder = dir / "failed";
  folders.root = folder;
  stdfs::create_directories(folder);
  nolvo::testing::WriteFile(folder / "top.pdf", "bytes of top.pdf");  // it could not be moved when it failed
  const std::string path = Track("top.pdf", "failed", "");
  auto moved = RequeueTrackedFile(*ledger, folders, path);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, (folder / "top.pdf").string());
  EXPECT_FALSE(stdfs::exists(dir / "top.pdf")) << "nothing leaves the trigger folder";
  EXPECT_TRUE(Is(store->Get(path).error(), persistence::ErrFileTaskStateNotFound));
}

// A folder that is away shows none of its files: nothing is moved and no record is removed for it.
TEST_F(RequeueFileTest, AFolderThatIsAwayKeepsTheRecord) {
  const std::string path = Track("a.pdf", "failed", "failed");
  folders.away = Error("the folder is not mounted");
  auto moved = RequeueTrackedFile(*ledger, folders, path);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "the folder of file '" + path + "' is away: the folder is not mounted");
  EXPECT_TRUE(store->Get(path).has_value());
  EXPECT_TRUE(stdfs::exists(folder / "failed" / "a.pdf"));
}

TEST_F(RequeueFileTest, ANameWithAnotherFilesRecordIsNotReused) {
  const std::string old = Track("r (1).pdf", "completed", "");  // its file is gone, its record stays
  const std::string path = Track("r.pdf", "failed", "failed");
  nolvo::testing::WriteFile(folder / "r.pdf", "a new file of the same name");
  auto moved = RequeueTrackedFile(*ledger, folders, path);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(*moved, (folder / "r (2).pdf").string());
  EXPECT_TRUE(store->Get(old).has_value());
}

TEST_F(RequeueFileTest, AnUntrackedOrVanishedFileFailsWithItsPath) {
  const std::string untracked = (folder / "never.pdf").string();
  nolvo::testing::WriteFile(untracked, "x");
  auto a = RequeueTrackedFile(*ledger, folders, untracked);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "file '" + untracked + "' is not tracked");
  EXPECT_TRUE(stdfs::exists(untracked));

  const std::string gone = Track("gone.pdf", "failed", "");
  auto b = RequeueTrackedFile(*ledger, folders, gone);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "file '" + gone + "' is no longer in its watched folder or its subfolders");
  ASSERT_NE(b.error().As<TrackedFileGone>(), nullptr);
  EXPECT_EQ(b.error().As<TrackedFileGone>()->path, gone);
  // Nothing is left to retry: the record goes with the file.
  EXPECT_TRUE(Is(store->Get(gone).error(), persistence::ErrFileTaskStateNotFound));
}

}  // namespace
}  // namespace nolvo::app
