/*
 * Checks that exports left behind by an exporter that no longer exists are brought to an end, both
 * in the local journal and at the service. Each test first plants journal records in chosen
 * states, then lets an ExportAbandoner loose on them and polls until the journal has settled. The
 * fake client can refuse failure reports, which shows that they are sent again. The outcome
 * depends on the state left behind: completing ends as a success, a start unknown to the service
 * is dropped, and the rest fail.
 */
#include "exporters/export_abandoner.h"

#include <gtest/gtest.h>

#include "export_fakes.h"
#include "logging/memory_core.h"
#include "support/test_scheduler.h"
#include "support/test_support.h"

namespace nolvo::exporters {
namespace {

using domain::EntityId;
using namespace std::chrono_literals;
using namespace nolvo::exporters::testing;
using nolvo::testing::WaitFor;

class ExportAbandonerTest : public ::testing::Test {
 protected:
  ExportAbandonerTest() {
    gone.ID = {EntityId::NewRandom(), EntityId::NewRandom()};
    gone.Name = "Old archive";
    // Both exporters share a project, so picking tasks by project alone would wrongly catch those
    // of the kept one.
    kept.ID = {gone.ID.ProjectId, EntityId::NewRandom()};
  }
  // A task whose export `exporter` began and left in `state`; the service holds it when it was started.
  EntityId Left(const domain::Exporter& exporter, std::string_view state, bool started = true) {
    const EntityId id = EntityId::NewRandom();
    client->Offer(id, exporter.ID.ProjectId.String(), OneDocument({ContentFile("", "a.txt", "a")}));
    // Without this call the journal knows of a start that the service has no record of.
    if (started) {
      EXPECT_TRUE(client->StartExport(Context::Background(), id));
    }
    domain::ExportRecord record;
    record.TaskId = id;
    record.Exporter = exporter.ID;
    record.State = std::string(state);
    record.Attempts = state == "starting" ? 1 : 0;
    // Only a completing export has written files to show, which is why it can still be reported as
    // done.
    record.Written = state == "completing" ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{};
    parts.records.journal->Put(record);
    return id;
  }

  domain::Exporter gone, kept;
  std::shared_ptr<logging::MemoryCore> log = std::make_shared<logging::MemoryCore>();
  std::shared_ptr<FakeExportClient> client = std::make_shared<FakeExportClient>();
  FakeExportMediators parts{client};
  Context ctx = Context::WithCancel(Context::Background());
};

TEST_F(ExportAbandonerTest, EveryExportOfAGoneExporterEndsAtTheServiceAndTheOthersAreLeftAlone) {
  const EntityId writing = Left(gone, "writing");
  const EntityId waiting = Left(gone, "waiting-for-disk");
  const EntityId starting = Left(gone, "starting");
  const EntityId completing = Left(gone, "completing");
  const EntityId others = Left(kept, "writing");
  // The service cannot be reached at first: the reports are sent again later.
  client->FailFailures(Error("connection refused"));
  ExportAbandoner abandoner(nolvo::testing::SharedScheduler(), parts.calls, parts.records, ctx, logging::Logger(log),
                            5ms);
  abandoner.AbandonAllBut([&](const domain::ExporterId& id) { return id == kept.ID; },
                          [](const domain::ExporterId&) { return std::string("the exporter is gone"); });
  // Three failure reports are due, for writing, waiting and starting. The client lists them
  // although it refuses them, so reaching three means that they were attempted before the refusal
  // is lifted.
  ASSERT_TRUE(WaitFor([&] { return client->Failed().size() >= 3; }));
  client->FailFailures(std::nullopt);
  // The one exporter left with unfinished work is the kept one.
  ASSERT_TRUE(WaitFor([&] { return parts.records.journal->UnfinishedExporters().size() == 1; }));

  for (const EntityId& id : {writing, waiting, starting}) {
    // Ended() holds false for an export that failed, true for one that completed, and nothing when
    // the service saw no end.
    EXPECT_EQ(client->Ended(id), std::optional<bool>(false));
    EXPECT_EQ(parts.records.journal->StateOf(id), "failed");
  }
  EXPECT_EQ(client->Ended(completing), std::optional<bool>(true)) << "its files were written";
  EXPECT_EQ(parts.records.journal->StateOf(others), "writing");
  EXPECT_TRUE(client->Holds(others));
  const auto events = parts.records.events->Events();
  // The refused reports were repeated, but the events must not be: four abandoned exports give
  // four events.
  ASSERT_EQ(events.size(), 4u) << "one event per export";
  for (const auto& [id, text] : client->Failed()) EXPECT_EQ(text, "the exporter is gone");
}

TEST_F(ExportAbandonerTest, AStartThatNeverReachedTheServiceEndsWithoutBeingReportedTwice) {
  const EntityId never = Left(gone, "starting", /*started=*/false);
  ExportAbandoner abandoner(nolvo::testing::SharedScheduler(), parts.calls, parts.records, ctx, logging::Logger(log),
                            5ms);
  abandoner.Abandon(gone, "the exporter is gone");
  ASSERT_TRUE(WaitFor([&] { return parts.records.journal->UnfinishedCount() == 0; }));
  // The service has nothing to end here, so the single report is not retried and the record closes
  // as "dropped" instead of "failed".
  EXPECT_EQ(parts.records.journal->StateOf(never), "dropped");
  EXPECT_EQ(client->Failed().size(), 1u);
  EXPECT_EQ(client->Ended(never), std::nullopt);
}

}  // namespace
}  // namespace nolvo::exporters
