/*
 * Drives Agent and AgentPool through starting, waiting for a folder, stopping, restarting,
 * replacement and deletion. A test offers tasks to a fake client, starts an agent, and then judges
 * it by the client's recorded calls, the reported statuses and the in-memory log. The work happens
 * on a shared scheduler, so results are polled with WaitFor, and a check that something does not
 * happen lets a short timeout run out. An interval of 1 ms makes an agent's cycle list over and
 * over, while the one-hour default leaves just the listing that a start brings.
 */
#include "exporters/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "export_fakes.h"
#include "logging/memory_core.h"
#include "support/test_scheduler.h"
#include "support/test_support.h"

namespace nolvo::exporters {
namespace {

using domain::EntityId;
using domain::StatusType;
using namespace nolvo::exporters::testing;
using nolvo::testing::Gate;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
namespace stdfs = std::filesystem;

// Records the statuses an agent reports, in order.
class StatusRecorder {
 public:
  // The returned callback captures this recorder by address, so the recorder has to outlive
  // whatever still holds the callback.
  domain::StatusCallback Callback() {
    return [this](StatusType s) {
      // Statuses can arrive from a scheduler thread while the test thread reads them, so both
      // sides take the lock.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    };
  }
  std::vector<StatusType> Seen() const {
    // Returns a copy made under the lock, so a caller can compare it at leisure while more
    // statuses come in.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<StatusType> seen_;
};

class ExporterAgentTest : public ::testing::Test {
 protected:
  ExporterAgentTest() {
    record.ID = {EntityId::NewRandom(), EntityId::NewRandom()};
    record.Folder = (dir / "out").string();
    record.Enabled = true;
    // The folder exists before a test begins, so an agent starts out Running; the test about a
    // missing folder removes it again.
    stdfs::create_directories(record.Folder);
  }
  // An agent with an export cycle of its own that lists every `interval`.
  std::unique_ptr<Agent> MakeAgent(std::chrono::milliseconds interval = std::chrono::hours(1)) {
    // The agent is given a reference to this cycle, so the fixture owns it. Holding it through a
    // unique_ptr keeps its address unchanged when the vector grows on a second call.
    cycles.push_back(
        std::make_unique<ExportCycle>(nolvo::testing::SharedScheduler(), deps.calls, Context::Background(), interval));
    // The exporter is built from record at this point, so a test that wants another folder sets
    // record.Folder before calling.
    return std::make_unique<Agent>(std::make_shared<SharedExporter>(record),
                                   AgentDependencies{*cycles.back(), deps.calls, deps.records}, nullptr,
                                   logging::Logger(log), statuses.Callback());
  }

  TempDir dir;
  domain::Exporter record;
  Context appCtx = Context::WithCancel(Context::Background());
  std::shared_ptr<logging::MemoryCore> log = std::make_shared<logging::MemoryCore>();
  std::shared_ptr<FakeExportClient> client = std::make_shared<FakeExportClient>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeOrigins> origins = std::make_shared<FakeOrigins>();
  // Initialised from client, events and origins, so it has to stay declared after them.
  FakeExportMediators deps{client, events, origins};
  StatusRecorder statuses;
  std::vector<std::unique_ptr<ExportCycle>> cycles;  // outlive the agents of a test
};

TEST_F(ExporterAgentTest, StartAndStopReportRunningStoppingIdleAndIdleAgain) {
  auto agent = MakeAgent();
  ASSERT_TRUE(agent->StartWaiting(appCtx));
  ASSERT_TRUE(agent->StartWaiting(appCtx));  // already running: nothing more starts
  // Stopping before the first listing would leave the count below without a fixed value, so the
  // listing is awaited first.
  ASSERT_TRUE(WaitFor([&] { return client->ListCalls() == 1; }));
  agent->Stop();
  // Stop() accounts for Stopping and one Idle; the loop reports the second Idle when it ends by
  // itself, which can be later than the return of Stop(). Hence the wait for four entries.
  ASSERT_TRUE(WaitFor([&] { return statuses.Seen().size() == 4; }));
  EXPECT_EQ(statuses.Seen(),
            (std::vector<StatusType>{StatusType::Running, StatusType::Stopping, StatusType::Idle, StatusType::Idle}));
  // Still one listing: the second StartWaiting() succeeded without starting another loop, and the
  // next listing is an hour away.
  EXPECT_EQ(client->ListCalls(), 1);
  EXPECT_TRUE(log->Contains("Starting agent exporting to folder " + record.Folder));
  EXPECT_TRUE(log->Contains("Stopping agent exporting to folder " + record.Folder));
  EXPECT_TRUE(log->Contains("Stopped agent exporting to folder " + record.Folder));
  const auto started = log->WithMessage("Starting agent exporting to folder " + record.Folder);
  EXPECT_EQ(started.at(0).FieldText("exporter"), record.ID.ExporterId.String());
  EXPECT_EQ(started.at(0).FieldText("project"), record.ID.ProjectId.String());
}

TEST_F(ExporterAgentTest, StopOnAnIdleAgentDoesNothing) {
  auto agent = MakeAgent();
  agent->Stop();
  // An idle agent returns from Stop() before it logs or reports, which a later test relies on when
  // it counts the "Stopping" messages.
  EXPECT_TRUE(log->Entries().empty());
  EXPECT_TRUE(statuses.Seen().empty());
  EXPECT_EQ(agent->CurrentStatus(), StatusType::Idle);
}

TEST_F(ExporterAgentTest, RefusesToStartWithoutAFolder) {
  struct Case {
    std::string folder;
    std::string expected;
  };
  // This message carries the whole ID, project included, whereas the one for a folder that does
  // not exist carries the exporter's part alone.
  const std::vector<Case> cases = {
      {"", fmt::format("Exporter '{}' does not have a folder set", record.ID.String())},
  };
  for (const auto& c : cases) {
    record.Folder = c.folder;
    auto agent = MakeAgent();
    auto started = agent->StartWaiting(appCtx);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Text(), c.expected);
    EXPECT_EQ(agent->CurrentStatus(), StatusType::Idle);
  }
  // A refused start is told to the caller through the returned error and leaves no trace in the
  // status callback.
  EXPECT_TRUE(statuses.Seen().empty());
}

TEST_F(ExporterAgentTest, CancellingTheApplicationContextEndsTheLoop) {
  auto agent = MakeAgent(std::chrono::milliseconds(1));
  ASSERT_TRUE(agent->StartWaiting(appCtx));
  // A second listing proves that the loop repeats, so the later silence can be put down to the
  // cancellation.
  ASSERT_TRUE(WaitFor([&] { return client->ListCalls() >= 2; }));
  appCtx.Cancel();
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Idle; }));
  // No Stopping here, because that status belongs to Stop(); a loop ended by its context goes
  // straight from Running to Idle.
  EXPECT_EQ(statuses.Seen(), (std::vector<StatusType>{StatusType::Running, StatusType::Idle}));
  const int calls = client->ListCalls();
  // 50 ms is room for dozens of listings at a 1 ms interval, so a loop that had survived would
  // show up.
  EXPECT_FALSE(WaitFor([&] { return client->ListCalls() > calls; }, std::chrono::milliseconds(50)));
}

// A folder that is away does not end the start: the exports wait, nothing is written, the status says why, and
// the exports go on by themselves once the folder is there.
TEST_F(ExporterAgentTest, AMissingFolderIsWaitedForAndItsExportsGoOnWhenItIsThere) {
  const std::string folder = record.Folder;
  stdfs::remove(folder);
  const EntityId id = EntityId::NewRandom();
  origins->Add(id);
  client->Offer(id, record.ID.ProjectId.String(), OneDocument({ContentFile("", "a.txt", "a")}));
  // Built by hand instead of through MakeAgent(), because the test needs the shared record to read
  // the StatusReason that the agent writes into it.
  auto shared = std::make_shared<SharedExporter>(record);
  cycles.push_back(std::make_unique<ExportCycle>(nolvo::testing::SharedScheduler(), deps.calls, Context::Background(),
                                                 std::chrono::milliseconds(1)));
  Agent agent(shared, AgentDependencies{*cycles.back(), deps.calls, deps.records}, nullptr, logging::Logger(log),
              statuses.Callback());

  ASSERT_TRUE(agent.StartWaiting(appCtx));
  const std::string reason = fmt::format("Exporter '{}' is configured for folder '{}' but that folder does not exist",
                                         record.ID.ExporterId.String(), folder);
  ASSERT_TRUE(WaitFor([&] { return agent.CurrentStatus() == StatusType::WaitingForFolder; }));
  EXPECT_EQ(shared->Get().StatusReason, reason);
  // Counting on from here, at least three more listings must pass. That shows the cycle keeps
  // going while the folder is away, and gives an export several chances to begin wrongly.
  const int calls = client->ListCalls();
  ASSERT_TRUE(WaitFor([&] { return client->ListCalls() > calls + 2; }));
  EXPECT_TRUE(client->Started().empty()) << "no export begins while its folder is away";
  // Several passes have found the folder missing by now, yet the message is logged once: it marks
  // the change, not each pass.
  EXPECT_EQ(log->WithMessage("Exporter folder '" + folder + "' is away (" + reason +
                             "); nothing is exported there until it is back")
                .size(),
            1u);

  stdfs::create_directories(folder);
  ASSERT_TRUE(WaitFor([&] { return client->Completed().size() == 1; }));
  EXPECT_EQ(nolvo::testing::ReadFile(stdfs::path(folder) / "a.txt"), "a");
  EXPECT_EQ(agent.CurrentStatus(), StatusType::Running);
  // The reason has to be cleared along with the status, or the exporter would go on showing a
  // problem that is over.
  EXPECT_EQ(shared->Get().StatusReason, "");
  EXPECT_TRUE(log->Contains("Exporter folder '" + folder + "' is back"));
  agent.Stop();
  // Just the first three statuses are compared, since Stop() has appended its own behind them.
  // Running comes first because the start succeeds before a pass discovers that the folder is
  // missing.
  EXPECT_EQ(statuses.Seen().at(0), StatusType::Running);
  EXPECT_EQ(statuses.Seen().at(1), StatusType::WaitingForFolder);
  EXPECT_EQ(statuses.Seen().at(2), StatusType::Running);
}

TEST_F(ExporterAgentTest, AStoppedAgentStartsAgainAndRemembersWhatItExported) {
  const EntityId id = EntityId::NewRandom();
  origins->Add(id);
  client->Offer(id, record.ID.ProjectId.String(), OneDocument({ContentFile("", "a.txt", "a")}));
  auto agent = MakeAgent(std::chrono::milliseconds(1));
  ASSERT_TRUE(agent->StartWaiting(appCtx));
  ASSERT_TRUE(WaitFor([&] { return client->Completed().size() == 1; }));
  agent->Stop();
  ASSERT_TRUE(agent->StartWaiting(appCtx));
  // Three or more listings after the restart give the second run several chances to export the
  // task again. One entry in Started() over both runs means that it did not.
  const int calls = client->ListCalls();
  ASSERT_TRUE(WaitFor([&] { return client->ListCalls() > calls + 2; }));
  EXPECT_EQ(client->Started().size(), 1u);
}

// Disable while a pass is blocked (in a download), enable again, then the blocked pass ends: its run must not
// mark the agent idle over the newer run, or the next disable would find the agent idle and leave the newer run
// exporting.
TEST_F(ExporterAgentTest, AnOldLoopEndingLateLeavesTheNewerLoopStoppable) {
  // The gate and the flag are captured by value as shared pointers, so the client's callback keeps
  // them alive for a download that is still blocked.
  auto gate = std::make_shared<Gate>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  client->OnDownload([gate, first] {
    // exchange(false) returns true to the first caller alone, so one download blocks and later
    // ones pass straight through.
    if (first->exchange(false)) gate->Wait();
  });
  const EntityId id = EntityId::NewRandom();
  origins->Add(id);
  client->Offer(id, record.ID.ProjectId.String(), OneDocument({DownloadFile("", "a.pdf", "https://files/a.pdf")}));
  auto agent = MakeAgent(std::chrono::milliseconds(1));
  ASSERT_TRUE(agent->StartWaiting(appCtx));
  ASSERT_TRUE(WaitFor([&] { return gate->Waiting() == 1; }));
  // The gate is still closed here, so both Stop() and the following StartWaiting() have to return
  // while the old pass is stuck.
  agent->Stop();
  ASSERT_TRUE(agent->StartWaiting(appCtx));
  ASSERT_TRUE(WaitFor([&] { return client->ListCalls() >= 2; })) << "the newer loop runs";
  gate->Open();
  // The old loop's late end has nothing to report; give it the time it would take.
  (void)WaitFor([&] { return statuses.Seen().size() > 4; }, std::chrono::milliseconds(300));
  // Four statuses are due by now: Running, Stopping and Idle from the first run, then Running from
  // the second. An Idle from the old loop would be a fifth and would hide that the newer loop is
  // alive.
  EXPECT_EQ(agent->CurrentStatus(), StatusType::Running);

  agent->Stop();
  // One message per Stop(). Had the old loop marked the agent idle, the second Stop() would have
  // done nothing and the count would be 1.
  EXPECT_EQ(log->WithMessage("Stopping agent exporting to folder " + record.Folder).size(), 2u);
  auto seen = statuses.Seen();  // the newer loop's own end may add one more Idle later
  ASSERT_GE(seen.size(), 6u);
  // Cuts off a possible seventh entry, whose arrival depends on timing, so the comparison is
  // exact.
  seen.resize(6);
  EXPECT_EQ(seen, (std::vector<StatusType>{StatusType::Running, StatusType::Stopping, StatusType::Idle,
                                           StatusType::Running, StatusType::Stopping, StatusType::Idle}));
  const int calls = client->ListCalls();
  // One extra listing is tolerated because it may already have been under way when the count was
  // taken.
  EXPECT_FALSE(WaitFor([&] { return client->ListCalls() > calls + 1; }, std::chrono::milliseconds(100)))
      << "no export loop is left running";
}

// Adds a pool whose agents share one cycle that lists every millisecond. The cycle is declared
// before the pool because the pool is built from it, and reverse destruction then lets the cycle
// outlive the pool.
class ExporterAgentPoolTest : public ExporterAgentTest {
 protected:
  ExportCycle cycle{nolvo::testing::SharedScheduler(), deps.calls, Context::Background(), std::chrono::milliseconds(1)};
  AgentPool pool{{cycle, deps.calls, deps.records}, nullptr, logging::Logger(log)};
};

TEST_F(ExporterAgentPoolTest, HandsBackTheSameAgentWhileTheFolderIsUnchanged) {
  auto shared = std::make_shared<SharedExporter>(record);
  auto first = pool.GetOrCreateAgent(shared, statuses.Callback());
  ASSERT_TRUE(first);
  // Passing no callback makes no difference to the lookup: the existing agent is handed back.
  auto second = pool.GetOrCreateAgent(shared, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*first)->CurrentStatus(), StatusType::Idle);  // made, not started
}

TEST_F(ExporterAgentPoolTest, ANewFolderInTheSharedRecordReplacesTheRunningAgent) {
  auto shared = std::make_shared<SharedExporter>(record);
  // Keeping this reference lets the test look at the old agent after the pool has replaced it.
  auto old = pool.GetOrCreateAgent(shared, statuses.Callback());
  ASSERT_TRUE(old);
  ASSERT_TRUE((*old)->StartWaiting(appCtx));

  const std::string newFolder = (dir / "elsewhere").string();
  stdfs::create_directories(newFolder);
  shared->Update([&](domain::Exporter& e) { e.Folder = newFolder; });  // the service saves in place
  auto replacement = pool.GetOrCreateAgent(shared, nullptr);
  ASSERT_TRUE(replacement);
  EXPECT_NE(old->get(), replacement->get());
  // The pool stops the old agent as part of the replacement, but does not start the new one; that
  // is left to the caller.
  EXPECT_EQ((*old)->CurrentStatus(), StatusType::Idle);
  EXPECT_EQ((*replacement)->CurrentStatus(), StatusType::Idle);
  EXPECT_EQ((*replacement)->Folder(), newFolder);
  // The old agent's stop message names the new folder, because the shared record had already been
  // changed when the message was written.
  EXPECT_TRUE(log->Contains("Stopped agent exporting to folder " + newFolder));
  // The replacement takes the old agent's place under the same exporter ID, so the pool does not
  // grow.
  EXPECT_EQ(pool.Size(), 1u);
}

TEST_F(ExporterAgentPoolTest, DeletingForgetsTheAgentAndAnUnknownOneIsNoError) {
  EXPECT_TRUE(pool.DeleteAgent(record.ID));

  ASSERT_TRUE(pool.GetOrCreateAgent(std::make_shared<SharedExporter>(record), nullptr));
  EXPECT_TRUE(pool.DeleteAgent(record.ID));
  EXPECT_EQ(pool.Size(), 0u);
}

TEST_F(ExporterAgentPoolTest, ADeletedRunningAgentStopsExporting) {
  auto agent = pool.GetOrCreateAgent(std::make_shared<SharedExporter>(record), nullptr);
  ASSERT_TRUE(agent);
  ASSERT_TRUE((*agent)->StartWaiting(appCtx));
  ASSERT_TRUE(WaitFor([&] { return client->ListCalls() >= 1; }));
  // Drops the test's own reference, so that it is not what keeps the agent alive through the
  // deletion.
  agent->reset();
  ASSERT_TRUE(pool.DeleteAgent(record.ID));
  const int calls = client->ListCalls();
  EXPECT_FALSE(WaitFor([&] { return client->ListCalls() > calls; }, std::chrono::milliseconds(50)));
}

// The old agent is replaced while its cycle is blocked: the save returns at once, and the old agent's loop is
// waited for later, outside the caller's thread.
TEST_F(ExporterAgentPoolTest, ReplacingABlockedAgentDoesNotWaitForIt) {
  // Owned by the fake client's callback: the parked agent's thread may still be leaving Wait() after this test's
  // body has ended, and the pool lets that thread go only later.
  auto gate = std::make_shared<Gate>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  client->OnList([gate, first] {
    if (first->exchange(false)) gate->Wait();
  });
  auto shared = std::make_shared<SharedExporter>(record);
  {
    // The inner scope releases this reference before the replacement, leaving the test with no
    // hold on the blocked agent.
    auto old = pool.GetOrCreateAgent(shared, nullptr);
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->StartWaiting(appCtx));
  }
  ASSERT_TRUE(WaitFor([&] { return gate->Waiting() == 1; }));

  const std::string newFolder = (dir / "elsewhere").string();
  stdfs::create_directories(newFolder);
  shared->Update([&](domain::Exporter& e) { e.Folder = newFolder; });
  std::atomic<bool> replaced{false};
  // The pool is called from a second thread so that a pool that waits shows up as a failed
  // expectation and not as a hang: the gate is opened afterwards either way, and the thread can
  // finish.
  std::thread save([&] {
    EXPECT_TRUE(pool.GetOrCreateAgent(shared, nullptr));
    EXPECT_TRUE(pool.DeleteAgent(record.ID));
    replaced = true;
  });
  // This must not become an ASSERT. Returning here would skip the opening of the gate and destroy
  // a std::thread that is still joinable, which terminates the whole process.
  EXPECT_TRUE(WaitFor([&] { return replaced.load(); })) << "the pool waited for the blocked agent";
  gate->Open();
  save.join();
}

}  // namespace
}  // namespace nolvo::exporters
