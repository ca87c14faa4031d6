/*
 * Checks that an ExportCycle makes one listing at the client on behalf of all joined exporters and
 * wakes each of them to fetch the answer for its own project. Members stand in for exporters: they
 * join with a scheduler job, and whenever the cycle wakes that job it stores what WaitingFor()
 * returns. The tests compare these answers and the number of passes with the client's listing
 * count. A member has to leave the cycle before it is destroyed, since its job points back to it.
 */
#include "exporters/export_cycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "export_fakes.h"
#include "support/test_scheduler.h"
#include "support/test_support.h"

namespace nolvo::exporters {
namespace {

using domain::EntityId;
using namespace std::chrono_literals;
using namespace nolvo::exporters::testing;
using nolvo::testing::SharedScheduler;
using nolvo::testing::WaitFor;

// An exporter's job as the agent makes it: woken by the cycle, it reads the cycle's answer for its project.
struct Member {
  EntityId project = EntityId::NewRandom();
  // Atomic so that a test can poll it without the lock; the answers themselves are guarded by mu.
  std::atomic<int> passes{0};
  std::mutex mu;
  std::vector<Result<std::vector<EntityId>>> seen;
  Scheduler::JobHandle job;

  void Join(ExportCycle& cycle) {
    // The job sleeps until woken, both at first and after each pass, so a pass can be traced to a
    // wake-up and not to a timer.
    job = SharedScheduler().Paced(Context::Background(),
                                  [this, &cycle](const Context&) {
                                    auto answer = cycle.WaitingFor(project);
                                    {
                                      std::lock_guard lock(mu);
                                      seen.push_back(std::move(answer));
                                    }
                                    // Raised after the answer is stored, so whoever sees n passes
                                    // finds at least n answers in seen.
                                    ++passes;
                                    return Scheduler::kUntilWoken;
                                  },
                                  {.lane = Scheduler::Lane::Network, .firstAfter = Scheduler::kUntilWoken});
    cycle.Join(job.Ref(), project);
  }
  void Leave(ExportCycle& cycle) {
    // Leaving comes first, so the cycle lets go of the job before the job is cancelled.
    cycle.Leave(job.Ref());
    job.Cancel();
  }
};

class ExportCycleTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeExportClient> client = std::make_shared<FakeExportClient>();
  FakeExportCalls deps{client};
};

TEST_F(ExportCycleTest, OneListingPerCycleServesEveryExporterTheTasksOfItsProject) {
  const EntityId projectA = EntityId::NewRandom();
  const EntityId id = EntityId::NewRandom();
  const EntityId other = EntityId::NewRandom();
  client->Offer(id, projectA.String(), OneDocument({ContentFile("", "a.txt", "a")}));
  client->Offer(other, EntityId::NewRandom().String(), OneDocument({ContentFile("", "b.txt", "b")}));
  ExportCycle cycle(SharedScheduler(), deps, Context::Background(), 5ms);
  // Held by pointer because each job captures its member's address, and a member with a mutex and
  // an atomic cannot be moved when the vector grows.
  std::vector<std::unique_ptr<Member>> members;
  for (int i = 0; i < 3; ++i) {
    members.push_back(std::make_unique<Member>());
    if (i < 2) members.back()->project = projectA;  // the third exporter's project has nothing waiting
    members.back()->Join(cycle);
  }
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& m : members) {
      if (m->passes < 4) return false;
    }
    return true;
  }));
  // Three members but two projects: the one that two members share is asked for once.
  EXPECT_EQ(deps.AskedFor(), (ProjectIds{projectA.String(), members[2]->project.String()}))
      << "the listing keeps the tasks of the members' projects only";
  for (auto& m : members) m->Leave(cycle);
  // Each listing woke every exporter once (a listing that came while an exporter ran wakes it once more after),
  // so the listings are as many as the passes of one exporter, not of all three together.
  int most = 0;
  for (const auto& m : members) most = std::max(most, m->passes.load());
  // With about 4 passes per member, up to 6 listings are accepted; a listing per exporter would
  // come to about 12. The slack of 2 covers listings whose wake-ups merged or were cut off by
  // leaving.
  EXPECT_LE(client->ListCalls(), most + 2);
  for (const auto& m : members) {
    std::lock_guard lock(m->mu);
    for (const auto& answer : m->seen) {
      ASSERT_TRUE(answer);
      if (m->project == projectA) {
        EXPECT_EQ(*answer, std::vector<EntityId>{id});
      } else {
        EXPECT_TRUE(answer->empty());
      }
    }
  }
}

TEST_F(ExportCycleTest, NothingIsListedWithoutExportersAndAJoiningExporterIsServedAtOnce) {
  ExportCycle cycle(SharedScheduler(), deps, Context::Background(), 1ms);
  EXPECT_FALSE(WaitFor([&] { return client->ListCalls() > 0; }, 50ms)) << "listed for nobody";
  EXPECT_FALSE(cycle.WaitingFor(EntityId::NewRandom())) << "no answer before the first listing";

  // A long interval: the join itself brings the first listing.
  ExportCycle slow(SharedScheduler(), deps, Context::Background(), 1h);
  Member member;
  member.Join(slow);
  EXPECT_TRUE(WaitFor([&] { return member.passes == 1; }));
  // Both cycles use the same client, but the first has no members and lists nothing, so this one
  // call is the slow cycle's.
  EXPECT_EQ(client->ListCalls(), 1);
  member.Leave(slow);
}

TEST_F(ExportCycleTest, AFailedListingReachesEveryExporterAsItsError) {
  client->FailListing(Error("503 Service Unavailable"));
  ExportCycle cycle(SharedScheduler(), deps, Context::Background(), 1h);
  Member a, b;
  a.Join(cycle);
  b.Join(cycle);
  // At least one pass, not exactly one, because the second join may bring a listing that wakes the
  // first member again.
  ASSERT_TRUE(WaitFor([&] { return a.passes >= 1 && b.passes >= 1; }));
  for (Member* m : {&a, &b}) {
    std::lock_guard lock(m->mu);
    // The failure must arrive as an error, not as an empty list, which would read as nothing
    // waiting.
    ASSERT_FALSE(m->seen.back());
    EXPECT_EQ(m->seen.back().error().Text(), "503 Service Unavailable");
  }
  a.Leave(cycle);
  b.Leave(cycle);
}

}  // namespace
}  // namespace nolvo::exporters
