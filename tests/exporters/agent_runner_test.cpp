/*
 * Drives AgentRunner through export passes against in-memory fakes of the service, the journal,
 * the events store and the task origins, while the exported files land in a real temporary folder.
 * A test offers a task to the fake client, runs one or more passes, and then compares four views
 * of the result: files on disk, calls the client recorded, the journal's state for the task, and
 * events or log entries. The fixture holds the fakes by shared pointer and builds the runner at
 * its first use, so a fake replaced later takes effect only after the runner is reset. Table tests
 * do that for their rows, and the restart tests reset the runner on purpose while keeping journal
 * and service, to stand for a new start of the agent.
 */
#include "exporters/agent_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "export_fakes.h"
#include "logging/memory_core.h"
#include "net/error_responses.h"
#include "support/file_size_limit.h"
#include "support/test_support.h"
#include "support/tmpfs_mount.h"

namespace nolvo::exporters {

namespace {

using domain::EntityId;
using namespace nolvo::exporters::testing;
using nolvo::testing::ReadFile;
using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;
namespace stdfs = std::filesystem;

// Shared state of the runner tests. Members are destroyed in reverse order of declaration, so the
// runner goes before the mediators and fakes it was built from, and the temporary folder goes
// last.
class AgentRunnerTest : public ::testing::Test {
 protected:
  // The exporter folder is a subfolder of the temporary directory, not the directory itself, so a
  // test can look beside it for files that got out.
  AgentRunnerTest() {
    exporterRecord.ID = {EntityId::NewRandom(), EntityId::NewRandom()};
    exporterRecord.Name = "Invoices out";
    exporterRecord.ProjectName = "Accounts";
    exporterRecord.Folder = (dir / "out").string();
    exporterRecord.Enabled = true;
    stdfs::create_directories(exporterRecord.Folder);
  }

  // Builds the runner from whatever the fixture's members hold at the first call and returns the
  // same one afterwards. Changes to exporterRecord, or a new client, journal, events, origins or
  // log, must therefore come before the first pass or be followed by runner.reset().
  AgentRunner& Runner() {
    if (!runner) {
      shared = std::make_shared<SharedExporter>(exporterRecord);
      // Replacing deps destroys the previous mediators. That happens only while runner is null, so
      // no runner is left that was built from the old ones.
      deps = std::make_unique<FakeExportMediators>(client, events, origins, journal);
      // The null argument is the place of the worker pool; the side-by-side test builds its runner
      // by hand to pass a real one.
      runner = std::make_unique<AgentRunner>(shared, deps->calls, deps->records, nullptr, logging::Logger(log));
    }
    return *runner;
  }
  std::string Project() const { return exporterRecord.ID.ProjectId.String(); }
  stdfs::path Out() const { return exporterRecord.Folder; }
  // A task of this exporter's project that came from one of this installation's trigger files.
  EntityId OfferOwnTask(domain::TaskExportSpec spec) {
    // The origin is recorded before the task is offered, so the task counts as this installation's
    // own from the first pass that sees it.
    EntityId id = EntityId::NewRandom();
    origins->Add(id);
    client->Offer(id, Project(), std::move(spec));
    return id;
  }
  // One pass over what the export cycle would hand this exporter.
  Status Pass() { return Runner().RunOnce(ctx, client->WaitingFor(exporterRecord.ID.ProjectId)); }
  // ASSERT_TRUE returns from this helper only: the test body goes on after a failed pass, though
  // the test is marked as failed. Tests that expect a pass to fail or to be cut short call Pass()
  // themselves.
  void RunCycle() { ASSERT_TRUE(Pass()); }

  TempDir dir;
  domain::Exporter exporterRecord;
  // Handed to the runner anew with each pass, so a test can cancel it, put a fresh one here and go
  // on with the same runner.
  Context ctx = Context::WithCancel(Context::Background());
  std::shared_ptr<logging::MemoryCore> log = std::make_shared<logging::MemoryCore>();
  std::shared_ptr<FakeExportClient> client = std::make_shared<FakeExportClient>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeOrigins> origins = std::make_shared<FakeOrigins>();
  std::shared_ptr<FakeJournal> journal = std::make_shared<FakeJournal>();  // outlives a runner, as agent.db does
  SharedExporterPtr shared;
  std::unique_ptr<FakeExportMediators> deps;  // made with the runner, from the parts above
  std::unique_ptr<AgentRunner> runner;
};

TEST_F(AgentRunnerTest, PicksTasksByProjectAndOrigin) {
  struct Case {
    const char* name;
    bool otherProject;
    bool fromThisInstallation;
    bool exportAllTasks;
    bool exported;
  };
  // Origin decides only while export-all is off. In the last row both origin and export-all speak
  // for the task, so nothing but its project can keep it from being exported.
  const Case cases[] = {
      {"own task, export-all off", false, true, false, true},
      {"foreign task, export-all off", false, false, false, false},
      {"foreign task, export-all on", false, false, true, true},
      {"other project's task, export-all on", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeExportClient>();
    journal = std::make_shared<FakeJournal>();
    origins = std::make_shared<FakeOrigins>();
    // Makes the next RunCycle build a runner over the new fakes and the changed ExportAllTasks;
    // without it the old runner would go on with the previous row's client.
    runner.reset();
    exporterRecord.ExportAllTasks = c.exportAllTasks;
    const EntityId id = EntityId::NewRandom();
    if (c.fromThisInstallation) origins->Add(id);
    // Offered directly instead of through OfferOwnTask, which would always add the origin and use
    // this exporter's project.
    client->Offer(id, c.otherProject ? EntityId::NewRandom().String() : Project(),
                  OneDocument({ContentFile("", "a.txt", "x")}));
    RunCycle();
    EXPECT_EQ(client->Started().size(), c.exported ? 1u : 0u);
    EXPECT_EQ(client->Completed().size(), c.exported ? 1u : 0u);
  }
}

TEST_F(AgentRunnerTest, WritesContentAndDownloadsIntoNestedFoldersAndReportsSuccess) {
  // A file already stands where the download will go, so the export also has to replace existing
  // content.
  WriteFile(Out() / "invoices/2024/old.pdf", "previous version");
  // The length is given because the bytes contain a NUL: 8 before it, the NUL itself and 6 after
  // make 15. Built from the literal alone, the string would end after 8 bytes and the test would
  // not notice a download cut short at the NUL.
  client->SetDownload("/files/abc", std::string("%PDF-1.7\0binary", 15));
  const EntityId id = OfferOwnTask(OneDocument({
      ContentFile("invoices/2024", "data.json", "{\"total\": \"12,50\"}\n"),
      DownloadFile("invoices/2024", "old.pdf", "/files/abc"),
  }));
  RunCycle();

  EXPECT_EQ(ReadFile(Out() / "invoices/2024/data.json"), "{\"total\": \"12,50\"}\n");
  EXPECT_EQ(ReadFile(Out() / "invoices/2024/old.pdf"), std::string("%PDF-1.7\0binary", 15));
  // Only the two results are there: no temporary file stays behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(Out() / "invoices/2024"), stdfs::directory_iterator()), 2);
  ASSERT_EQ(client->Completed(), std::vector<EntityId>{id});
  EXPECT_TRUE(client->Failed().empty());
  ASSERT_EQ(events->Events().size(), 1u);
  // std::get throws if the event carries another kind of details, so this line also checks that
  // the details are those of a success.
  const auto info = std::get<domain::ExporterSuccessEventInfo>(events->Events()[0].Details);
  EXPECT_EQ(events->Events()[0].EventType, "exporter-success");
  EXPECT_EQ(info.TaskId, id);
  EXPECT_EQ(info.ExporterName, "Invoices out");
  EXPECT_EQ(info.Folder, exporterRecord.Folder);
  // Paths are reported relative to the exporter folder, with the folder part included, in the
  // order of the document's files.
  EXPECT_EQ(info.Files, (std::vector<std::string>{"invoices/2024/data.json", "invoices/2024/old.pdf"}));
  EXPECT_TRUE(log->Contains(fmt::format("Exported task {}", id.String())));
}

TEST_F(AgentRunnerTest, RefusesPathsThatLeaveTheExporterFolder) {
  struct Case {
    const char* folder;
    const char* fileName;
  };
  // With the exporter folder at dir/out, the first and last rows resolve to dir/escaped.txt, the
  // second to one level above dir, and the fourth to dir itself. The third resolves to
  // dir/out-sibling/x.txt, whose path begins with the same characters as dir/out, so comparing the
  // paths as plain text would wrongly take it for a place inside.
  const Case cases[] = {{"", "../escaped.txt"},
                        {"a/../../..", "escaped.txt"},
                        {"..", "out-sibling/x.txt"},
                        {"", ".."},
                        {"sub", "../../escaped.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.fileName);
    client = std::make_shared<FakeExportClient>();
    journal = std::make_shared<FakeJournal>();
    events = std::make_shared<FakeEvents>();
    runner.reset();
    // A harmless file comes first, so the refusal meets an export that has already written
    // something. That file must then appear in the error event, and the refused one must not.
    const EntityId id =
        OfferOwnTask(OneDocument({ContentFile("", "first.txt", "1"), ContentFile(c.folder, c.fileName, "x")}));
    RunCycle();
    EXPECT_FALSE(stdfs::exists(dir / "escaped.txt"));
    EXPECT_FALSE(stdfs::exists(dir / "out-sibling"));
    EXPECT_TRUE(client->Completed().empty());
    ASSERT_EQ(client->Failed().size(), 1u);
    EXPECT_EQ(client->Failed()[0].first, id);
    EXPECT_NE(client->Failed()[0].second.find("outside the exporter folder"), std::string::npos);
    ASSERT_EQ(events->Events().size(), 1u);
    EXPECT_EQ(events->Events()[0].EventType, "exporter-error");
    EXPECT_EQ(std::get<domain::ExporterErrorEventInfo>(events->Events()[0].Details).Files,
              std::vector<std::string>{"first.txt"});
  }
}

TEST_F(AgentRunnerTest, AnAbsoluteFolderFromTheServiceStaysBelowTheExporterFolder) {
  // Joining paths with std::filesystem drops the left side when the right one is absolute, so a
  // plain join would write to /tmp/elsewhere itself. The expected result is the same path without
  // its leading slash, below the exporter folder.
  OfferOwnTask(OneDocument({ContentFile("/tmp/elsewhere", "x.txt", "inside")}));
  RunCycle();
  EXPECT_EQ(ReadFile(Out() / "tmp/elsewhere/x.txt"), "inside");
  EXPECT_EQ(std::get<domain::ExporterSuccessEventInfo>(events->Events().at(0).Details).Files,
            std::vector<std::string>{"tmp/elsewhere/x.txt"});
}

// The exports found in one cycle run at the same time on the worker pool: every download below waits until all
// three are under way, which only happens when they run side by side.
TEST_F(AgentRunnerTest, ExportsFoundInOneCycleRunSideBySideOnTheWorkerPool) {
  std::shared_ptr<pool::Pool> workers = pool::NewPool(ctx, 4);
  // Assembled by hand because Runner() passes no pool. Once runner is set, Runner() returns this
  // one, so RunCycle works as in the other tests.
  shared = std::make_shared<SharedExporter>(exporterRecord);
  deps = std::make_unique<FakeExportMediators>(client, events, origins, journal);
  runner = std::make_unique<AgentRunner>(shared, deps->calls, deps->records, workers.get(), logging::Logger(log));
  std::atomic<int> inFlight{0};
  std::atomic<int> sawAllThree{0};
  // The count is never lowered, so a download that looks late still sees 3. Run one after another,
  // the first would wait out its five seconds at 1, the second at 2, and only the last would see
  // 3, leaving sawAllThree at 1.
  client->OnDownload([&] {
    ++inFlight;
    if (nolvo::testing::WaitFor([&] { return inFlight.load() == 3; }, std::chrono::seconds(5))) ++sawAllThree;
  });
  for (const char* name : {"a", "b", "c"}) {
    const std::string url = std::string("/files/") + name;
    client->SetDownload(url, std::string("content of ") + name);
    OfferOwnTask(OneDocument({DownloadFile(name, std::string(name) + ".pdf", url)}));
  }

  // The checks follow at once, so the pass must not return before the exports it gave to the pool
  // have ended.
  RunCycle();

  EXPECT_EQ(sawAllThree.load(), 3);
  EXPECT_EQ(client->Completed().size(), 3u);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(ReadFile(Out() / name / (std::string(name) + ".pdf")), std::string("content of ") + name);
  }
}

// Files written before the failure are neither removed nor hidden: the first stays on disk and is
// named in the error event. The service, the event and the log carry the same error text.
TEST_F(AgentRunnerTest, ASecondDownloadFailureKeepsTheFirstFileAndReportsFailureOnce) {
  client->SetDownload("/files/1", "one");
  // Only /files/1 was given content; the fake answers the other address with 404. Unlike a broken
  // connection, that is an answer, so the export fails in the first pass instead of being tried
  // again.
  const EntityId id = OfferOwnTask(
      OneDocument({DownloadFile("docs", "1.pdf", "/files/1"), DownloadFile("docs", "2.pdf", "/files/missing")}));
  RunCycle();
  RunCycle();  // a failed task is not tried again by this runner

  EXPECT_EQ(ReadFile(Out() / "docs/1.pdf"), "one");
  EXPECT_FALSE(stdfs::exists(Out() / "docs/2.pdf"));
  EXPECT_EQ(client->Started().size(), 1u);
  ASSERT_EQ(client->Failed().size(), 1u);
  EXPECT_EQ(client->Failed()[0].second, "404 Not Found: /files/missing");
  ASSERT_EQ(events->Events().size(), 1u);
  const auto info = std::get<domain::ExporterErrorEventInfo>(events->Events()[0].Details);
  EXPECT_EQ(info.TaskId, id);
  EXPECT_EQ(info.Files, std::vector<std::string>{"docs/1.pdf"});
  EXPECT_EQ(info.Error, "404 Not Found: /files/missing");
  EXPECT_TRUE(log->Contains("Error writing files: 404 Not Found: /files/missing"));
}

TEST_F(AgentRunnerTest, ADownloadWithoutAnswerIsTriedAgainInLaterCyclesBeforeTheExportFails) {
  struct Case {
    int failures;
    bool completes;
  };
  // With 2 failures the third download succeeds, which needs a limit of at least 3. With as many
  // failures as the limit, the last permitted attempt fails too and the export ends as failed.
  for (const Case c : {Case{2, true}, Case{AgentRunner::kMaxWriteAttempts, false}}) {
    SCOPED_TRACE(c.failures);
    client = std::make_shared<FakeExportClient>();
    journal = std::make_shared<FakeJournal>();
    events = std::make_shared<FakeEvents>();
    runner.reset();
    client->SetDownload("/files/a", "bytes");
    client->FailDownloads("/files/a", c.failures);
    OfferOwnTask(OneDocument({ContentFile("", "a.json", "{}"), DownloadFile("", "a.pdf", "/files/a")}));
    // Two passes more than the limit, so that an attempt beyond it, or a second report or event,
    // would show in the counts below.
    for (int i = 0; i < AgentRunner::kMaxWriteAttempts + 2; ++i) RunCycle();

    // Later attempts go on from the journal: the service is told of the start once, however often
    // the files are tried.
    EXPECT_EQ(client->Started().size(), 1u);
    // One download per pass until one succeeds or the limit is reached. Two failures give 2 + 1 =
    // 3 calls; failures equal to the limit would give one more than the limit, which min cuts
    // back.
    EXPECT_EQ(client->DownloadCalls(), std::min(c.failures + 1, AgentRunner::kMaxWriteAttempts));
    EXPECT_EQ(journal->UnfinishedCount(), 0u);
    ASSERT_EQ(events->Events().size(), 1u);
    if (c.completes) {
      EXPECT_EQ(client->Completed().size(), 1u);
      EXPECT_TRUE(client->Failed().empty());
      EXPECT_EQ(ReadFile(Out() / "a.pdf"), "bytes");
      EXPECT_EQ(events->Events()[0].EventType, "exporter-success");
    } else {
      EXPECT_TRUE(client->Completed().empty());
      ASSERT_EQ(client->Failed().size(), 1u);
      EXPECT_EQ(client->Failed()[0].second, "Get \"/files/a\": connection reset by peer");
      EXPECT_EQ(events->Events()[0].EventType, "exporter-error");
    }
  }
}

TEST_F(AgentRunnerTest, AStopDuringADownloadIsNotAFailedExportAndTheTaskIsExportedLater) {
  client->SetDownload("/files/a", "bytes");
  const EntityId id = OfferOwnTask(OneDocument({DownloadFile("", "a.pdf", "/files/a")}));
  // The exporter is disabled (or the program stopped) while the file downloads.
  client->OnDownload([this] { ctx.Cancel(); });
  // The outcome of a cancelled pass is not what matters here, so RunCycle, which demands success,
  // cannot be used.
  IgnoreError(Pass(), "the test reads what the pass left");

  EXPECT_TRUE(client->Failed().empty());
  EXPECT_TRUE(events->Events().empty());
  // The service holds the task; the journal keeps the export for the next start.
  EXPECT_TRUE(client->Holds(id));
  // The state stays at writing rather than failed, which is what lets the next pass take the
  // export up again.
  EXPECT_EQ(journal->StateOf(id), "writing");
  EXPECT_FALSE(log->Contains("Error writing files: context canceled")) << log->AllText();

  // Enabled again: the next pass exports the task.
  client->OnDownload(nullptr);
  // A cancelled context stays cancelled, so a new one is needed. The runner is kept: this is the
  // case of an exporter going on within the same program.
  ctx = Context::WithCancel(Context::Background());
  RunCycle();
  EXPECT_EQ(ReadFile(Out() / "a.pdf"), "bytes");
  EXPECT_EQ(client->Completed(), std::vector<EntityId>{id});
  EXPECT_TRUE(client->Failed().empty());
  ASSERT_EQ(events->Events().size(), 1u);
  EXPECT_EQ(events->Events()[0].EventType, "exporter-success");
}

TEST_F(AgentRunnerTest, AFailedStartIsTriedAgainInTheNextCycle) {
  // The failure stays in force until it is cleared with nullopt, so it covers whatever the first
  // pass sends.
  client->FailStart(Error("503 Service Unavailable"));
  OfferOwnTask(OneDocument({ContentFile("", "a.txt", "a")}));
  RunCycle();
  EXPECT_TRUE(log->Contains("Error sending start_client_action?action=export request to API: 503 Service Unavailable"));
  client->FailStart(std::nullopt);
  RunCycle();
  // The fake counts attempts, so the refused start and the accepted one make two.
  EXPECT_EQ(client->Started().size(), 2u);
  EXPECT_EQ(client->Completed().size(), 1u);
  EXPECT_EQ(ReadFile(Out() / "a.txt"), "a");
}

TEST_F(AgentRunnerTest, AnUndeliveredCompletionIsRepeatedUntilTheServiceTakesOrRefusesIt) {
  struct Case {
    const char* name;
    Error failure;
    bool repeated;
  };
  // The difference is whether another try can help. No answer and a 503 may pass, so the
  // completion is kept and sent again; a refusal is the service's final word, so the export is
  // given up.
  const Case cases[] = {
      {"no answer", Error("connection reset by peer"), true},
      {"service unavailable", net::ToError(net::UnknownResponseError{503, "u", "PUT", ""}), true},
      {"refused by the service", Refusal("Task is not being exported"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeExportClient>();
    journal = std::make_shared<FakeJournal>();
    events = std::make_shared<FakeEvents>();
    runner.reset();
    client->FailComplete(c.failure);
    const EntityId id = OfferOwnTask(OneDocument({ContentFile("", "a.txt", "a")}));
    RunCycle();
    // A refused completion ends the export with an error event; one that may pass waits to be repeated.
    EXPECT_EQ(events->Events().size(), c.repeated ? 0u : 1u);
    // Completing means the files are written and only the report is owed, so a later pass needs to
    // send no more than that.
    EXPECT_EQ(journal->StateOf(id), c.repeated ? "completing" : "dropped");

    client->FailComplete(std::nullopt);
    // The first of these passes delivers the completion where one is owed; the second must find
    // nothing left to do.
    RunCycle();
    RunCycle();
    EXPECT_EQ(client->Started().size(), 1u);  // the files are not written again
    // Attempts are counted, delivered or not: the failed one and its repetition make 2, while a
    // refused completion is not sent again and stays at 1.
    EXPECT_EQ(client->Completed().size(), c.repeated ? 2u : 1u);
    ASSERT_EQ(events->Events().size(), 1u);
    EXPECT_EQ(journal->UnfinishedCount(), 0u);
    EXPECT_EQ(events->Events()[0].EventType, c.repeated ? "exporter-success" : "exporter-error");
    if (c.repeated) {
      EXPECT_EQ(std::get<domain::ExporterSuccessEventInfo>(events->Events()[0].Details).TaskId, id);
    } else {
      EXPECT_NE(std::get<domain::ExporterErrorEventInfo>(events->Events()[0].Details)
                    .Error.find("Task is not being exported"),
                std::string::npos);
    }
  }
}

// Reporting a failure follows the same rule as reporting a completion, except that the event comes
// with the failure itself. The second pass must therefore repeat the report with the same text but
// add no second event.
TEST_F(AgentRunnerTest, AnUndeliveredFailureIsRepeatedToo) {
  client->FailFailures(Error("connection refused"));
  OfferOwnTask(OneDocument({DownloadFile("", "a.pdf", "/files/missing")}));
  RunCycle();
  EXPECT_EQ(events->Events().size(), 1u);  // the error event does not wait for the report
  client->FailFailures(std::nullopt);
  RunCycle();
  ASSERT_EQ(client->Failed().size(), 2u);
  EXPECT_EQ(client->Failed()[1].second, "404 Not Found: /files/missing");
  EXPECT_EQ(journal->UnfinishedCount(), 0u);
  EXPECT_EQ(events->Events().size(), 1u);
}

// The event is a local record. Losing it must not undo or hold back an export that the service has
// been told is complete.
TEST_F(AgentRunnerTest, AnEventsStoreFailureOnlyWarns) {
  events->FailAdds();
  OfferOwnTask(OneDocument({ContentFile("", "a.txt", "a")}));
  RunCycle();
  EXPECT_EQ(client->Completed().size(), 1u);
  auto warnings = log->Entries();
  auto it = std::find_if(warnings.begin(), warnings.end(), [](const auto& e) {
    return e.message.starts_with("Could not add task export success event to events store: ");
  });
  // Has to end the test when nothing was found, since the next lines dereference the iterator.
  ASSERT_NE(it, warnings.end());
  EXPECT_EQ(it->level, logging::Level::Warn);
  EXPECT_EQ(it->FieldText("error"), "disk I/O error");
}

TEST_F(AgentRunnerTest, ACrashWhileWritingIsReportedAsAFailedExport) {
  // Thrown from inside the download, in the middle of writing. It has to be caught at the single
  // export: RunCycle still expects the pass to succeed, and the service still has to hear that the
  // task failed.
  client->OnDownload([] { throw std::runtime_error("boom"); });
  const EntityId id = OfferOwnTask(OneDocument({DownloadFile("", "a.pdf", "/files/a")}));
  RunCycle();
  ASSERT_EQ(client->Failed().size(), 1u);
  EXPECT_EQ(client->Failed()[0].first, id);
  EXPECT_EQ(client->Failed()[0].second, "panic: boom");
  // The log entry carries the exception's own text as its message, while the service gets it with
  // "panic: " in front. The task's ID is among the fields, so a crash can be traced to its export.
  auto crash = log->WithMessage("boom");
  ASSERT_EQ(crash.size(), 1u);
  EXPECT_TRUE(crash[0].FieldText("panic").has_value());
  EXPECT_TRUE(crash[0].FieldText("stack_trace").has_value());
  EXPECT_EQ(crash[0].FieldText("task"), id.String());
}

TEST_F(AgentRunnerTest, ReportsListingAndLookupErrors) {
  client->FailListing(Error("401 Unauthorized"));
  // Without a list there is nothing to work on, so the pass itself fails. The lookup error further
  // down concerns one task only: the pass succeeds and that task is left unstarted.
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(log->Contains(
      fmt::format("Error getting tasks waiting for export with project ID '{}': 401 Unauthorized", Project())));

  client->FailListing(std::nullopt);
  origins->FailWith(Error("database is locked"));
  // Not added to the origins, and the lookup fails anyway, so the runner cannot tell whose task it
  // is and must not guess that it is its own.
  const EntityId id = EntityId::NewRandom();
  client->Offer(id, Project(), OneDocument({}));
  RunCycle();
  EXPECT_TRUE(client->Started().empty());
  EXPECT_TRUE(log->Contains(
      fmt::format("Error checking export task '{}' is one processed by this agent: database is locked", id.String())));
}

}  // namespace
}  // namespace nolvo::exporters

namespace nolvo::exporters {
namespace {

// Someone who may write into the exporter folder plants symbolic links there. A link on the way to a file fails
// the export and nothing is written where it points; a link at the file's own name is replaced by the file.
TEST_F(AgentRunnerTest, PlantedLinksNeverLeadAnExportOutOfTheFolder) {
  struct Case {
    const char* name;
    const char* link;    // below the exporter folder
    bool toFolder;       // the link points at a folder outside (else at a file outside)
    const char* folder;  // of the exported file
    bool download;
    bool fails;
  };
  // What counts is where the link stands. A link among the folders would carry the write
  // elsewhere, so the export fails; a link at the final name is just an entry to be replaced, and
  // its target is left alone.
  const Case cases[] = {
      {"link as the last folder", "docs/s8", true, "docs/s8", false, true},
      {"link as the first folder", "docs", true, "docs/s8", false, true},
      {"link on the way of a download", "docs/s8", true, "docs/s8", true, true},
      {"link at the file's name", "docs/s8/result.json", false, "docs/s8", false, false},
      {"link at the name of a download", "docs/s8/result.json", false, "docs/s8", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir elsewhere;
    WriteFile(elsewhere / "result.json", "private");
    // remove_all deletes links themselves and does not follow them, so clearing the previous row
    // cannot touch the folder a link pointed to. It removes the exporter folder too, which the
    // next line makes again as a parent of the link.
    stdfs::remove_all(Out());
    stdfs::create_directories((Out() / c.link).parent_path());
    stdfs::create_symlink(c.toFolder ? elsewhere.path() : elsewhere / "result.json", Out() / c.link);
    client = std::make_shared<FakeExportClient>();
    journal = std::make_shared<FakeJournal>();
    events = std::make_shared<FakeEvents>();
    runner.reset();
    client->SetDownload("/files/r", "exported");
    const EntityId id = OfferOwnTask(OneDocument({c.download ? DownloadFile(c.folder, "result.json", "/files/r")
                                                             : ContentFile(c.folder, "result.json", "exported")}));
    RunCycle();

    // Both checks are needed. A followed docs/s8 link would overwrite result.json out there; a
    // followed docs link would instead create a new s8 folder beside it, which only the count of
    // entries shows.
    EXPECT_EQ(ReadFile(elsewhere / "result.json"), "private");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(elsewhere.path()), stdfs::directory_iterator()), 1);
    if (c.fails) {
      EXPECT_TRUE(client->Completed().empty());
      ASSERT_EQ(client->Failed().size(), 1u);
      EXPECT_EQ(client->Failed()[0].first, id);
      EXPECT_NE(client->Failed()[0].second.find("is a symbolic link: links are not followed"), std::string::npos)
          << client->Failed()[0].second;
      // A failed export leaves the link as it was found. The runner does not clear the way for
      // itself by deleting links among the folders.
      EXPECT_TRUE(stdfs::is_symlink(Out() / c.link));
    } else {
      EXPECT_TRUE(client->Failed().empty());
      EXPECT_EQ(client->Completed(), std::vector<EntityId>{id});
      EXPECT_FALSE(stdfs::is_symlink(Out() / c.link));
      // In the rows that succeed, link is the path of the exported file itself, so this reads the
      // file that took the link's place.
      EXPECT_EQ(ReadFile(Out() / c.link), "exported");
    }
  }
}

// A name may have 255 bytes; the temporary file beside it must not need more, and none is left behind.
TEST_F(AgentRunnerTest, NamesOfAnyLegalLengthAreExported) {
  // 251 + 4 = 255 bytes, the full length. A temporary name made by adding anything to it would be
  // refused by the file system, so the temporary name cannot be built on the file's own.
  const std::string longest = std::string(251, 'n') + ".txt";
  const std::string cjk = [] {
    std::string s;
    // 82 × 3 = 246 bytes, and the extension brings it to 250, though it is only 86 characters
    // long. The limit is in bytes, so a length counted in characters would look far too small.
    for (int i = 0; i < 82; ++i) s += "\xe6\x96\x87";  // 82 three-byte characters
    return s + ".pdf";
  }();
  client->SetDownload("/files/c", "downloaded");
  OfferOwnTask(OneDocument({ContentFile("", longest, "content"), DownloadFile("sub", cjk, "/files/c")}));
  RunCycle();
  ASSERT_TRUE(client->Failed().empty()) << client->Failed()[0].second;
  EXPECT_EQ(ReadFile(Out() / longest), "content");
  EXPECT_EQ(ReadFile(Out() / "sub" / cjk), "downloaded");
  // Two entries: the long-named file and the folder sub. A forgotten temporary file would be a
  // third.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(Out()), stdfs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(Out() / "sub"), stdfs::directory_iterator()), 1);
}

// A full or read-only disk is not the document's fault: the service is not told that the export failed, the task
// is not counted as exported, the fault is said once, and the export is written once the disk takes it.
TEST_F(AgentRunnerTest, ALocalWriteFaultWaitsForTheDiskInsteadOfFailingTheExport) {
  struct Case {
    const char* name;
    const char* says;  // in the error event
    bool download;
  };
  // Rows differ in what stops the write and in whether the bytes come from the document or from a
  // download, since both ways have to recognise a local fault. The file size limit rows need no
  // mounted disk and so run where the others cannot.
  const Case cases[] = {
      {"full", "no space left on device", false},
      {"full, download", "no space left on device", true},
      {"read-only", "read-only file system", false},
      {"file size limit", "file too large", false},
      {"file size limit, download", "file too large", true},
  };
  const std::string big(64 * 1024, 'x');
  // Gathers the rows that could not be set up, so the remaining ones still run and the skip at the
  // end can name what was left out.
  std::string notRun;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string way = c.name;
    client = std::make_shared<FakeExportClient>();
    journal = std::make_shared<FakeJournal>();
    events = std::make_shared<FakeEvents>();
    // A new log for each row, because the error entries are counted over the whole log below.
    log = std::make_shared<logging::MemoryCore>();
    runner.reset();
    stdfs::remove_all(Out());
    stdfs::create_directories(Out());
    // Optional, so that a row sets up just the obstacle it needs and can lift it halfway through.
    // An early return from a failed assertion still undoes it through the destructors.
    std::optional<nolvo::testing::ScopedTmpfs> disk;
    std::optional<nolvo::testing::ScopedFileSizeLimit> limit;
    if (way.starts_with("file size limit")) {
      // 16 KiB against a file of 64 KiB: the write begins and then breaks off partway.
      limit.emplace(16 * 1024);
    } else {
      disk.emplace(Out().string(), 128 * 1024);
      if (!disk->Mounted()) {
        notRun += std::string(" '") + c.name + "'";
        continue;
      }
      // 120 of 128 KiB are taken, so at most 8 KiB are left for a file of 64 KiB. Once the filler
      // is gone the file fits easily.
      if (way.starts_with("full")) WriteFile(Out() / "filler", std::string(120 * 1024, 'f'));
      if (way == "read-only") {
        ASSERT_TRUE(disk->SetReadOnly(true));
      }
    }
    client->SetDownload("/files/big", big);
    const EntityId id = OfferOwnTask(OneDocument(
        {c.download ? DownloadFile("scans", "big.pdf", "/files/big") : ContentFile("scans", "big.pdf", big)}));

    RunCycle();
    RunCycle();  // still full: tried again, said no more
    EXPECT_TRUE(client->Failed().empty());
    EXPECT_TRUE(client->Completed().empty());
    // Waiting does not give the task back: it stays started at the service, and the later pass
    // writes it without a second start.
    EXPECT_EQ(client->Started().size(), 1u);
    EXPECT_EQ(journal->StateOf(id), "waiting-for-disk");
    ASSERT_EQ(events->Events().size(), 1u);
    EXPECT_EQ(events->Events()[0].EventType, "exporter-error");
    EXPECT_NE(std::get<domain::ExporterErrorEventInfo>(events->Events()[0].Details).Error.find(c.says),
              std::string::npos)
        << std::get<domain::ExporterErrorEventInfo>(events->Events()[0].Details).Error;
    // Counts error entries from both passes, so a fault logged again by the second pass would make
    // this 2.
    int said = 0;
    for (const auto& e : log->Entries()) said += e.level == logging::Level::Error ? 1 : 0;
    EXPECT_EQ(said, 1);

    // Space is freed (or the limit lifted, or the disk writable again).
    limit.reset();
    if (way.starts_with("full")) stdfs::remove(Out() / "filler");
    if (way == "read-only") {
      ASSERT_TRUE(disk->SetReadOnly(false));
    }
    RunCycle();
    EXPECT_TRUE(client->Failed().empty());
    EXPECT_EQ(client->Completed(), std::vector<EntityId>{id});
    EXPECT_EQ(ReadFile(Out() / "scans" / "big.pdf"), big);
    EXPECT_EQ(journal->StateOf(id), "completed");
    // The earlier error event stays, and the success is added after it: the fault and its end are
    // both on record.
    ASSERT_EQ(events->Events().size(), 2u);
    EXPECT_EQ(events->Events()[1].EventType, "exporter-success");
    disk.reset();
  }
  // Comes last so that the other rows have already been checked. A failure in one of them still
  // counts as a failure, since GoogleTest does not report a failed test as skipped.
  if (!notRun.empty())
    GTEST_SKIP() << "no tmpfs could be mounted here (needs root), so these cases did not run:" << notRun;
}

// What the service sends stays the task's fault: a name that is a folder here fails the export as before.
TEST_F(AgentRunnerTest, AFileNameTakenByAFolderStillFailsTheExport) {
  // The obstacle is on the local disk, but waiting would not remove it, so this must end as failed
  // and not as waiting-for-disk.
  stdfs::create_directories(Out() / "x.pdf");
  const EntityId id = OfferOwnTask(OneDocument({ContentFile("", "x.pdf", "bytes")}));
  RunCycle();
  ASSERT_EQ(client->Failed().size(), 1u);
  EXPECT_EQ(client->Failed()[0].first, id);
  EXPECT_EQ(journal->StateOf(id), "failed");
}

}  // namespace
}  // namespace nolvo::exporters

namespace nolvo::exporters {
namespace {

// The journal outlives the runner, as agent.db outlives the program: a new runner over it is the agent started
// again after a stop or a kill.
class RestartedRunnerTest : public AgentRunnerTest {
 protected:
  // Drops the runner first, as it was built from deps. Client, journal, events and log are kept:
  // they stand for what outlasts the agent's process. The new runner is made by the next pass.
  void Restart() {
    runner.reset();
    deps.reset();
  }
  // A journal record as an earlier run of this exporter would have left it. Spec and Written stay
  // empty; a test adds them for states reached after writing.
  domain::ExportRecord Recorded(const EntityId& id, std::string_view state, int attempts) {
    domain::ExportRecord record;
    record.TaskId = id;
    record.Exporter = exporterRecord.ID;
    record.State = std::string(state);
    record.Attempts = attempts;
    return record;
  }
};

TEST_F(RestartedRunnerTest, AnExportStoppedDuringItsDownloadIsFinishedByTheNextStartWithOneEvent) {
  client->SetDownload("/files/a", "bytes");
  const EntityId id = OfferOwnTask(OneDocument({ContentFile("", "a.json", "{}"), DownloadFile("", "a.pdf", "/files/a")}));
  client->OnDownload([this] { ctx.Cancel(); });
  IgnoreError(Pass(), "stopped during the download");
  EXPECT_EQ(journal->StateOf(id), "writing");
  EXPECT_TRUE(client->Holds(id));

  Restart();
  client->OnDownload(nullptr);
  ctx = Context::WithCancel(Context::Background());
  RunCycle();
  // One start over both runners: the second finds the export in the journal and goes on from
  // there.
  EXPECT_EQ(client->Started().size(), 1u) << "the service is not asked to start it again";
  EXPECT_EQ(client->Ended(id), std::optional<bool>(true));
  EXPECT_EQ(ReadFile(Out() / "a.pdf"), "bytes");
  EXPECT_EQ(journal->StateOf(id), "completed");
  ASSERT_EQ(events->Events().size(), 1u);
  EXPECT_EQ(events->Events()[0].EventType, "exporter-success");
  // Both files are named, although the first run had already reached the second one when it
  // stopped. The event describes the whole export, not just what the last run did.
  EXPECT_EQ(std::get<domain::ExporterSuccessEventInfo>(events->Events()[0].Details).Files,
            (std::vector<std::string>{"a.json", "a.pdf"}));
  RunCycle();
  EXPECT_EQ(events->Events().size(), 1u);
  EXPECT_EQ(client->Started().size(), 1u) << "a later pass does not export it again";
}

// Where a kill between two steps leaves an export, and how the next start ends it at the service.
TEST_F(RestartedRunnerTest, AKillBetweenAnyTwoStepsEndsTheExportAtTheServiceOnce) {
  struct Case {
    const char* name;
    const char* state;      // what the journal holds after the kill
    bool serviceStarted;    // the service took the start
    bool serviceCompleted;  // the service took the completion
    bool completes;         // the export ends completed (else failed, as interrupted)
  };
  // The second row is the one that cannot be saved: the service holds the task, but the answer to
  // the start never reached the journal, so the export is reported failed. In the first row the
  // start can simply be sent, and in the last a completion the service already took must still
  // count as completed.
  const Case cases[] = {
      {"recorded, start never sent", "starting", false, false, true},
      {"start taken, answer never recorded", "starting", true, false, false},
      {"files written, completion not sent", "completing", true, false, true},
      {"completion taken, not recorded", "completing", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeExportClient>();
    journal = std::make_shared<FakeJournal>();
    events = std::make_shared<FakeEvents>();
    Restart();
    const EntityId id = OfferOwnTask(OneDocument({ContentFile("", "a.txt", "a")}));
    if (c.serviceStarted) {
      // Called on the fake directly, to bring the service to the point it had reached before the
      // kill without any runner taking part.
      ASSERT_TRUE(client->StartExport(ctx, id));
    }
    if (c.serviceCompleted) {
      ASSERT_TRUE(client->CompleteExport(ctx, id));
    }
    domain::ExportRecord record = Recorded(id, c.state, 1);
    // Completing is reached only after writing, so the record needs its document and list of
    // written files, and the file must be on disk.
    if (std::string_view(c.state) == "completing") {
      record.Spec = OneDocument({ContentFile("", "a.txt", "a")});
      record.Written = {"a.txt"};
      WriteFile(Out() / "a.txt", "a");
    }
    // Must come before the first pass, which is what reads the journal for exports left
    // unfinished.
    journal->Put(record);

    RunCycle();
    RunCycle();
    // The optional tells three things apart: empty while the task has not ended, true once it is
    // completed, false once it is reported failed.
    EXPECT_EQ(client->Ended(id), std::optional<bool>(c.completes));
    EXPECT_EQ(journal->StateOf(id), c.completes ? "completed" : "failed");
    ASSERT_EQ(events->Events().size(), 1u);
    EXPECT_EQ(events->Events()[0].EventType, c.completes ? "exporter-success" : "exporter-error");
    if (c.completes) {
      EXPECT_EQ(ReadFile(Out() / "a.txt"), "a");
    } else {
      ASSERT_FALSE(client->Failed().empty());
      EXPECT_EQ(client->Failed().back().second, AgentRunner::kInterruptedStart);
    }
  }
}

// After a start without an answer, the agent cannot know whether the service took it. A refusal of
// the next start is read as a sign that it did, and the export is then ended as failed; otherwise
// the task would stay held with no one working on it.
TEST_F(AgentRunnerTest, AStartWhoseAnswerWasLostIsReportedFailedInsteadOfLeftWithTheService) {
  const EntityId id = OfferOwnTask(OneDocument({ContentFile("", "a.txt", "a")}));
  client->LoseStartAnswers(1);
  RunCycle();  // the service took the start; the agent heard nothing
  EXPECT_TRUE(client->Holds(id));
  EXPECT_EQ(journal->StateOf(id), "starting");
  RunCycle();  // started again: refused, since the service holds it already
  EXPECT_EQ(client->Ended(id), std::optional<bool>(false));
  ASSERT_EQ(events->Events().size(), 1u);
  EXPECT_EQ(events->Events()[0].EventType, "exporter-error");
  EXPECT_EQ(std::get<domain::ExporterErrorEventInfo>(events->Events()[0].Details).Error,
            AgentRunner::kInterruptedStart);
}

// The counterpart of the lost answer: here no earlier start can have been taken, so a refusal
// leaves nothing at the service to clean up, and the task may be tried afresh.
TEST_F(AgentRunnerTest, AStartRefusedAtItsOnlySendingIsTriedAgainWhileTheServiceOffersTheTask) {
  const EntityId id = OfferOwnTask(OneDocument({ContentFile("", "a.txt", "a")}));
  client->FailStart(Refusal("409 Conflict: the task is not offered for export"));
  RunCycle();
  EXPECT_TRUE(client->Failed().empty()) << "nothing was begun at the service, so nothing is reported";
  EXPECT_TRUE(events->Events().empty());
  client->FailStart(std::nullopt);
  RunCycle();
  EXPECT_EQ(client->Ended(id), std::optional<bool>(true));
  EXPECT_EQ(events->Events().size(), 1u);
}

TEST_F(AgentRunnerTest, AStartAnswerThatCannotBeReadFailsTheExport) {
  const EntityId id = OfferOwnTask(OneDocument({}));
  // The service took the start, but its answer cannot be read.
  client->LoseStartAnswers(
      1, Error::WrapWithPayload("", Error("could not parse task export response"), UnreadableStartAnswer{}));
  // A single pass settles it. The error's payload marks an answer that did arrive but was
  // unreadable, so unlike a lost answer there is no second start to wait for.
  RunCycle();
  ASSERT_EQ(client->Failed().size(), 1u);
  EXPECT_EQ(client->Failed()[0].second, "could not parse task export response");
  EXPECT_EQ(client->Ended(id), std::optional<bool>(false));
  EXPECT_EQ(journal->StateOf(id), "failed");
  ASSERT_EQ(events->Events().size(), 1u);
  EXPECT_EQ(std::get<domain::ExporterErrorEventInfo>(events->Events()[0].Details).Error,
            "could not parse task export response");
}

TEST_F(AgentRunnerTest, ATaskAnotherExporterOfTheProjectBeganIsLeftToIt) {
  const EntityId id = OfferOwnTask(OneDocument({ContentFile("", "a.txt", "a")}));
  domain::ExportRecord theirs;
  theirs.TaskId = id;
  // Same project, different exporter: both are handed the same waiting tasks, and only the journal
  // shows which of them has begun one.
  theirs.Exporter = {exporterRecord.ID.ProjectId, EntityId::NewRandom()};
  theirs.State = "writing";
  journal->Put(theirs);
  RunCycle();
  EXPECT_TRUE(client->Started().empty());
  EXPECT_FALSE(stdfs::exists(Out() / "a.txt"));
}

// What the journal says was exported stays exported after a restart, even if the service lists the task again.
TEST_F(RestartedRunnerTest, ATaskExportedBeforeARestartIsNotExportedAgain) {
  const EntityId id = OfferOwnTask(OneDocument({ContentFile("", "a.txt", "a")}));
  RunCycle();
  ASSERT_EQ(journal->StateOf(id), "completed");
  Restart();
  // Offered again with other content, so a second export would show in the file as well as in the
  // number of starts.
  client->Offer(id, Project(), OneDocument({ContentFile("", "a.txt", "again")}));
  RunCycle();
  RunCycle();
  EXPECT_EQ(client->Started().size(), 1u);
  EXPECT_EQ(ReadFile(Out() / "a.txt"), "a");
  EXPECT_EQ(events->Events().size(), 1u);
}

TEST_F(RestartedRunnerTest, OnlyTheAgentsOwnLeftTemporaryFilesAreRemovedAtItsStart) {
  struct Entry {
    const char* path;
    bool link;
    bool removed;
  };
  // A name is the agent's own only if it is exactly .nolvo-, eight characters of its alphabet and
  // .tmp, at any depth. The near misses each break one part of that, since a user's file must not
  // be deleted for looking similar.
  const Entry entries[] = {
      {".nolvo-a1b2c3d4.tmp", false, true},
      {"deep/er/.nolvo-00000000.tmp", false, true},
      {".nolvo-A1B2C3D4.tmp", false, false},   // not the agent's alphabet
      {".nolvo-a1b2c3d.tmp", false, false},    // too short
      {"x.nolvo-a1b2c3d4.tmp", false, false},  // not the whole name
      {".nolvo-a1b2c3d4.tmp.pdf", false, false},
      {"linked/.nolvo-zzzzzzzz.tmp", true, false},  // a link is never removed
      {"result.pdf", false, false},
  };
  TempDir elsewhere;
  WriteFile(elsewhere / "target", "kept");
  for (const Entry& e : entries) {
    if (e.link) {
      stdfs::create_directories((Out() / e.path).parent_path());
      stdfs::create_symlink(elsewhere / "target", Out() / e.path);
    } else {
      WriteFile(Out() / e.path, "left");
    }
  }
  // Setting the canceller stands for the agent's start, the moment at which leftovers of an
  // earlier run may be cleared.
  Runner().SetCanceller([] {});  // the agent's start
  RunCycle();
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.path);
    // symlink_status looks at the entry itself. Plain exists would follow the link and answer for
    // its target.
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(Out() / e.path)), !e.removed);
  }
  EXPECT_EQ(ReadFile(elsewhere / "target"), "kept");
}

// A full disk keeps the export waiting across a restart, said once, and the service is never told it failed.
TEST_F(RestartedRunnerTest, AnExportWaitingForTheDiskStillWaitsAfterARestartAndIsSaidOnce) {
  const std::string big(64 * 1024, 'x');
  const EntityId id = OfferOwnTask(OneDocument({ContentFile("scans", "big.pdf", big)}));
  {
    // The limit lasts to the end of this block, so the restart inside it meets the same fault
    // again, while the one after it finds the disk usable.
    nolvo::testing::ScopedFileSizeLimit limit(16 * 1024);
    RunCycle();
    EXPECT_EQ(journal->StateOf(id), "waiting-for-disk");
    Restart();
    RunCycle();
    // A second pass after the restart, so that neither the new runner's first meeting with the
    // fault nor its next one may add an event.
    RunCycle();
  }
  EXPECT_TRUE(client->Failed().empty());
  EXPECT_TRUE(client->Holds(id));
  ASSERT_EQ(events->Events().size(), 1u) << "the fault is said once, not again after the restart";
  Restart();
  RunCycle();
  EXPECT_EQ(ReadFile(Out() / "scans" / "big.pdf"), big);
  EXPECT_EQ(client->Ended(id), std::optional<bool>(true));
  // One error from before the restart and one success: what was already said about the fault is
  // remembered across both restarts.
  ASSERT_EQ(events->Events().size(), 2u);
  EXPECT_EQ(events->Events()[1].EventType, "exporter-success");
}

}  // namespace
}  // namespace nolvo::exporters
