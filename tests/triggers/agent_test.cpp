#include "triggers/agent.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fakes.h"
#include "logging/memory_core.h"
#include "support/test_scheduler.h"
#include "support/test_share.h"
#include "support/test_support.h"

namespace nolvo::triggers {
namespace {

using namespace std::chrono_literals;
using domain::StatusType;
using nolvo::testing::TempDir;
using nolvo::testing::WaitFor;
using nolvo::testing::WriteFile;
using testing::FakeEvents;
using testing::FakeFileStates;
using testing::FakeTriggerDependencies;
using testing::FakeUploader;
using testing::MakeTrigger;

AgentOptions FastOptions() {
  AgentOptions o;
  o.lockRetryInterval = 2ms;
  o.discovery.interval = 1ms;
  o.discovery.settle = 50ms;  // files here are written whole before they are dropped
  o.creator.interval = 1ms;
  return o;
}

// Records the statuses the callback receives.
class StatusLog {
 public:
  // The callback holds a bare pointer to this log, so the log must outlive every agent that was
  // given it. It locks because statuses can be reported from a thread other than the test's.
  domain::StatusCallback Callback() {
    return [this](StatusType s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    };
  }
  // Returns a copy made under the lock, so a test can compare the whole list while an agent may
  // still be adding to it.
  std::vector<StatusType> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t Count() const { return Seen().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<StatusType> seen_;
};

class AgentTest : public ::testing::Test {
 protected:
  // Replaces shared_ on each call, so the fixture remembers only the latest trigger. The agent
  // reports to statuses_, which means it has to be gone before the fixture is torn down; the tests
  // hold it in a local variable for that.
  std::shared_ptr<Agent> MakeAgent(domain::Trigger trigger, AgentOptions options = FastOptions()) {
    shared_ = std::make_shared<SharedTrigger>(std::move(trigger));
    return NewAgent(shared_, deps_.ForAgent(), nolvo::testing::SharedScheduler(), logging::Logger(core_),
                    statuses_.Callback(), options);
  }
  std::string LockFile() const { return (dir_ / ".nolvo.lock").string(); }
  // Reads the lock file through a separate locker that never takes the lock, so looking does not
  // disturb the holder. A file that cannot be parsed gives "", which matches no process id and
  // fails the comparison instead of crashing.
  std::string LockHolder() const {
    auto content = FolderLocker(dir_.str(), nolvo::testing::SharedScheduler()).parseLockFile();
    return content ? content->id : "";
  }

  TempDir dir_;
  std::shared_ptr<logging::MemoryCore> core_ = std::make_shared<logging::MemoryCore>();
  std::shared_ptr<FakeFileStates> store_ = std::make_shared<FakeFileStates>();
  std::shared_ptr<FakeEvents> events_ = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  // Built from the three fakes above, so it must stay declared after them: members are initialised
  // in the order of declaration.
  FakeTriggerDependencies deps_{store_, events_, uploader_};
  std::shared_ptr<SharedTrigger> shared_;
  StatusLog statuses_;
};

// A full run reports five statuses. Stop() accounts for Stopping and the first Idle; the second
// Idle comes when the run itself has wound down, which is why the test waits for the count to
// reach 5 before it compares the list.
TEST_F(AgentTest, OneStartAndStopShowsEveryStatusAndLaterIdleAgain) {
  auto agent = MakeAgent(MakeTrigger(dir_.str()));

  ASSERT_TRUE(agent->StartWatching(Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));
  EXPECT_EQ(LockHolder(), std::to_string(::getpid()));

  WriteFile(dir_ / "a.pdf", "%PDF %%EOF");
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ / "processing" / "a.pdf"); }));

  agent->Stop();
  // Checked without waiting: the lock file has to be gone by the time Stop() returns, so that
  // another agent can take the folder straight away.
  EXPECT_FALSE(std::filesystem::exists(LockFile())) << "the lock is released";
  ASSERT_TRUE(WaitFor([&] { return statuses_.Count() == 5; }));
  EXPECT_EQ(statuses_.Seen(), (std::vector<StatusType>{StatusType::WaitingForLock, StatusType::Running,
                                                       StatusType::Stopping, StatusType::Idle, StatusType::Idle}));
  EXPECT_TRUE(WaitFor([&] { return core_->Contains("Agent is now idle"); }));
  for (const char* line : {"Lock acquired on folder ", "Starting agent watching folder "}) {
    EXPECT_TRUE(core_->Contains(line + dir_.str())) << line;
  }
  EXPECT_TRUE(core_->Contains("Task creator stopped"));
  const auto watcherStopped = core_->WithMessage("Directory watcher stopped");
  ASSERT_EQ(watcherStopped.size(), 1u);
  EXPECT_EQ(watcherStopped[0].FieldText("folder"), dir_.str());
  EXPECT_EQ(watcherStopped[0].FieldText("project"), testing::kTriggerId.ProjectId.String());
  EXPECT_EQ(watcherStopped[0].FieldText("trigger"), testing::kTriggerId.TriggerId.String());
}

struct StartRefusal {
  const char* label;
  bool enabled;
  // An empty value means the test folder itself, which exists, so the "disabled" case can be
  // refused only for being disabled.
  std::string folder;   // relative to the test folder; "-" for none
  std::string message;  // with {id} and {folder}
};

class StartRefusalTest : public AgentTest, public ::testing::WithParamInterface<StartRefusal> {};

TEST_P(StartRefusalTest, RefusesToStartAndStaysIdle) {
  const std::string folder = GetParam().folder == "-" ? "" : (dir_ / GetParam().folder).string();
  auto agent = MakeAgent(MakeTrigger(folder, GetParam().enabled));

  auto started = agent->StartWatching(Context::Background());

  ASSERT_FALSE(started);
  std::string expected = GetParam().message;
  // Each message must contain {id}: without it find() gives npos and replace() throws. {folder} is
  // optional and therefore tested first. The 4 and 8 are the lengths of the two placeholders, and
  // only the first occurrence of each is replaced. For "missing_folder" the text ends up naming
  // the test folder's "gone" subfolder.
  expected.replace(expected.find("{id}"), 4, testing::kTriggerId.String());
  if (auto at = expected.find("{folder}"); at != std::string::npos) expected.replace(at, 8, folder);
  EXPECT_EQ(started.error().Text(), expected);
  EXPECT_EQ(agent->CurrentStatus(), StatusType::Idle);
  // The refusal has to come before any status change, so the callback hears nothing, not even a
  // WaitingForLock followed by Idle.
  EXPECT_TRUE(statuses_.Seen().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartRefusalTest,
    ::testing::Values(StartRefusal{"disabled", false, "", "Trigger '{id}' is not enabled"},
                      StartRefusal{"no_folder", true, "-", "Trigger '{id}' does not have a folder set"}),
    [](const auto& info) { return std::string(info.param.label); });

// A folder that is away at the start does not end the start: the agent waits for it, says why once, and comes up
// by itself when the folder is there.
TEST_F(AgentTest, AMissingFolderIsWaitedForAndTheAgentComesUpWhenItIsThere) {
  const std::string folder = (dir_ / "later").string();
  auto agent = MakeAgent(MakeTrigger(folder));
  ASSERT_TRUE(agent->StartWatching(Context::Background()));

  const std::string reason = "Trigger '" + testing::kTriggerId.String() + "' is configured for folder '" + folder +
                             "' but that folder does not exist";
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::WaitingForFolder; }));
  EXPECT_EQ(shared_->Get().StatusReason, reason);
  EXPECT_EQ(agent->FolderAway()->Text(), reason);
  std::this_thread::sleep_for(20ms);  // several looks at the lock's pace
  EXPECT_EQ(core_->WithMessage("Trigger folder '" + folder + "' is away (" + reason +
                               "); nothing is done in it until it is back")
                .size(),
            1u)
      << "said once";
  EXPECT_FALSE(core_->Contains("Attempting to lock folder " + folder + "..."));

  std::filesystem::create_directory(folder);
  WriteFile(std::filesystem::path(folder) / "a.pdf", "%PDF %%EOF");
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));
  EXPECT_EQ(shared_->Get().StatusReason, "");
  EXPECT_FALSE(agent->FolderAway());
  EXPECT_TRUE(core_->Contains("Trigger folder '" + folder + "' is back"));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(std::filesystem::path(folder) / "processing" / "a.pdf"); }));
  agent->Stop();
  EXPECT_EQ(statuses_.Seen().front(), StatusType::WaitingForLock);
  EXPECT_EQ(statuses_.Seen()[1], StatusType::WaitingForFolder);
  EXPECT_EQ(statuses_.Seen()[2], StatusType::WaitingForLock);
}

// A share unmounted lazily leaves its bare mount point, a folder like any other: the agent never takes it for the
// share. Nothing is listed, uploaded or locked there (the lock's refresh comes often here), and the agent goes on
// in the share once it is mounted again.
TEST_F(AgentTest, TheBareMountPointOfAnUnmountedShareIsNeverWorkedIn) {
  const std::filesystem::path backing = dir_ / "backing", mountPoint = dir_ / "share";
  std::filesystem::create_directories(backing);
  std::filesystem::create_directories(mountPoint);
  nolvo::testing::TestShare share(backing, mountPoint, dir_.path());
  if (!share.Mounted()) GTEST_SKIP() << "cannot mount a FUSE file system here";
  AgentOptions options = FastOptions();
  options.lock.staleDuration = 100ms;  // refreshed every 50 ms
  auto agent = MakeAgent(MakeTrigger(mountPoint.string()), options);
  ASSERT_TRUE(agent->StartWatching(Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));
  ASSERT_TRUE(std::filesystem::exists(backing / ".nolvo.lock"));

  share.UnmountLazily();
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::WaitingForFolder; }));
  // The share dies first ("transport endpoint is not connected"), then its mount goes.
  EXPECT_TRUE(WaitFor([&] {
    return shared_->Get().StatusReason ==
           "the folder '" + mountPoint.string() + "' is not mounted: only its bare mount point is there";
  })) << shared_->Get().StatusReason;
  WriteFile(backing / "a.pdf", "%PDF %%EOF");  // dropped on the server meanwhile
  std::this_thread::sleep_for(300ms);          // several refreshes, passes and looks
  EXPECT_TRUE(std::filesystem::is_empty(mountPoint)) << "nothing is written into the bare mount point";
  EXPECT_TRUE(uploader_->Uploads().empty());

  ASSERT_TRUE(share.Mount());
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(backing / "processing" / "a.pdf"); }));
  EXPECT_TRUE(core_->Contains("Trigger folder '" + mountPoint.string() + "' is back"));
  agent->Stop();
}

TEST_F(AgentTest, StartingARunningAgentStartsNothing) {
  auto agent = MakeAgent(MakeTrigger(dir_.str()));
  ASSERT_TRUE(agent->StartWatching(Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));

  // A second start is a success, not an error, although it does nothing. The single "Lock
  // acquired" entry checked below shows that no second run began.
  ASSERT_TRUE(agent->StartWatching(Context::Background()));

  EXPECT_TRUE(core_->Contains("Not re-starting agent for trigger " + testing::kTriggerId.TriggerId.String() +
                              ", it's already running"));
  EXPECT_EQ(core_->WithMessage("Lock acquired on folder " + dir_.str()).size(), 1u);
  agent->Stop();
}

TEST_F(AgentTest, StoppingAnIdleAgentOnlyLogs) {
  auto agent = MakeAgent(MakeTrigger(dir_.str()));
  agent->Stop();
  EXPECT_TRUE(core_->Contains("Stopping agent: currently Idle"));
  EXPECT_FALSE(core_->Contains("Stopped agent"));
  EXPECT_TRUE(statuses_.Seen().empty());
}

// Another process holds the folder for as long as the returned pipe end stays open.
struct Holder {
  pid_t pid;
  // The write end of a pipe on which nothing is ever written. Closing it is the signal: the
  // child's read then returns 0 and the child exits.
  int release;
};

// Forks a child that locks the folder, reports '1' or '0' through one pipe and then blocks on the
// other. The child must close its own copy of the release pipe's write end, or its read would
// never see the end of the pipe. It leaves through _exit, so neither its locker's destructor nor
// the test program's exit handlers run in it. The caller must close the release end and reap the
// child.
Holder HoldFolderInChild(const std::string& dir) {
  int ready[2], release[2];
  EXPECT_EQ(::pipe(ready), 0);
  EXPECT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    Scheduler scheduler{logging::Logger()};  // a forked child has none of the parent's worker threads
    FolderLocker locker(dir, scheduler);
    const char ok = locker.Lock() ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    char c;
    // Only an interrupted read is repeated; end of file returns 0 and ends the loop.
    while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  // Starts as a failure, so a child that dies before it answers is not taken for one that holds
  // the lock.
  char ok = '0';
  // Blocks until the child has tried to lock, so the agent created afterwards cannot get to the
  // folder first.
  EXPECT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, '1');
  ::close(ready[0]);
  return {pid, release[1]};
}

TEST_F(AgentTest, AFolderHeldByAnotherLiveProcessKeepsTheAgentWaiting) {
  const Holder holder = HoldFolderInChild(dir_.str());
  auto agent = MakeAgent(MakeTrigger(dir_.str()));

  ASSERT_TRUE(agent->StartWatching(Context::Background()));
  const std::string failed = "Failed to acquire lock on folder " + dir_.str() + " (folder already locked)";
  ASSERT_TRUE(WaitFor([&] { return core_->WithMessage(failed).size() >= 3; })) << "it keeps retrying";
  EXPECT_EQ(agent->CurrentStatus(), StatusType::WaitingForLock);
  EXPECT_EQ(LockHolder(), std::to_string(holder.pid));

  agent->Stop();
  EXPECT_TRUE(WaitFor([&] { return core_->Contains("No longer attempting to acquire lock on folder " + dir_.str()); }));
  EXPECT_EQ(LockHolder(), std::to_string(holder.pid)) << "stopping does not delete another process's lock";
  EXPECT_FALSE(core_->Contains("Starting agent watching folder " + dir_.str()));
  // The run never got the lock, so there is no Running, and only one Idle instead of the two that
  // follow a stop of a running agent.
  EXPECT_EQ(statuses_.Seen(),
            (std::vector<StatusType>{StatusType::WaitingForLock, StatusType::Stopping, StatusType::Idle}));

  ::close(holder.release);
  // The pipe end is closed before this wait; the other way round, the child would stay in its read
  // and waitpid would never return.
  int status = 0;
  ::waitpid(holder.pid, &status, 0);
}

TEST_F(AgentTest, ALockSixtySecondsOldIsTakenOver) {
  // The lock file holds the owner's id on its first line and a time on the second, in milliseconds
  // since the epoch. The test shows that 60 seconds is old enough for a takeover, not where the
  // limit lies.
  const auto old = std::chrono::duration_cast<std::chrono::milliseconds>(
      (std::chrono::system_clock::now() - 60s).time_since_epoch());
  WriteFile(LockFile(), "424242\n" + std::to_string(old.count()));
  auto agent = MakeAgent(MakeTrigger(dir_.str()));

  ASSERT_TRUE(agent->StartWatching(Context::Background()));

  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));
  EXPECT_EQ(LockHolder(), std::to_string(::getpid()));
  agent->Stop();
}

// Cancelling the parent context ends the run without Stop(), so Stopping is never reported and
// Idle comes once. The lock file stays because releasing it is part of Stop(), not of the loops'
// end.
TEST_F(AgentTest, CancellingTheParentEndsTheLoopsButKeepsTheLockFile) {
  auto agent = MakeAgent(MakeTrigger(dir_.str()));
  const Context app = Context::WithCancel(Context::Background());
  ASSERT_TRUE(agent->StartWatching(app));
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));

  app.Cancel();

  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Idle; }));
  EXPECT_EQ(statuses_.Seen(),
            (std::vector<StatusType>{StatusType::WaitingForLock, StatusType::Running, StatusType::Idle}));
  EXPECT_TRUE(std::filesystem::exists(LockFile()));
}

// Each round restarts right after Stop(), while the previous run may still be winding down. The
// three stopped runs log "Task creator stopped" three times and the fourth is still going, so a
// count of 3 means that no older run is left to report a late Idle.
TEST_F(AgentTest, AStoppedAgentStartsAgainAndALateIdleOfTheOldRunDoesNotHideIt) {
  auto agent = MakeAgent(MakeTrigger(dir_.str()));
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(agent->StartWatching(Context::Background()));
    ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; })) << round;
    EXPECT_EQ(LockHolder(), std::to_string(::getpid()));
    agent->Stop();
  }
  ASSERT_TRUE(agent->StartWatching(Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));
  // Wait until every earlier run has logged its end, then the status must still be Running.
  ASSERT_TRUE(WaitFor([&] { return core_->WithMessage("Task creator stopped").size() == 3; }));
  EXPECT_EQ(agent->CurrentStatus(), StatusType::Running);
  agent->Stop();
}

TEST_F(AgentTest, DestroyingARunningAgentEndsItsThreads) {
  auto agent = MakeAgent(MakeTrigger(dir_.str()));
  ASSERT_TRUE(agent->StartWatching(Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));
  agent.reset();  // joins; a hang here fails the test by its time-out
  // Needs no waiting, since the threads were joined by the destructor and have written their last
  // lines.
  EXPECT_TRUE(core_->Contains("Task creator stopped"));
}

// Task creation does not poll for work: discovery wakes it when it records a file, so a file is taken at once
// even when the creator's own pace is an hour.
TEST_F(AgentTest, DiscoveryWakesTheTaskCreator) {
  AgentOptions options = FastOptions();
  options.creator.interval = 1h;
  auto agent = MakeAgent(MakeTrigger(dir_.str()), options);
  ASSERT_TRUE(agent->StartWatching(Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return agent->CurrentStatus() == StatusType::Running; }));
  // The second file is the stronger proof: it is written only after the first was uploaded, so it
  // cannot be picked up by a pass the creator makes on starting. With an hour between passes, only
  // a wake-up gets it uploaded in time.
  for (const char* name : {"first.pdf", "second.pdf"}) {
    WriteFile(dir_ / name, "%PDF-1.4\n%%EOF\n");
    EXPECT_TRUE(WaitFor([&] { return uploader_->CountFor((dir_ / name).string()) == 1; })) << name;
  }
  agent->Stop();
}

class AgentPoolTest : public AgentTest {
 protected:
  // Being in the derived fixture, the pool is destroyed before the log, fakes and status list that
  // its agents use.
  AgentPool pool_{deps_.ForAgent(), nolvo::testing::SharedScheduler(), logging::Logger(core_), FastOptions()};
};

TEST_F(AgentPoolTest, KeepsOneAgentPerTriggerAndFolder) {
  auto shared = std::make_shared<SharedTrigger>(MakeTrigger(dir_.str()));
  auto first = pool_.GetOrCreateAgent(shared, statuses_.Callback());
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->CurrentStatus(), StatusType::Idle) << "a new agent is not started";

  auto again = pool_.GetOrCreateAgent(shared, nullptr);
  ASSERT_TRUE(again);
  // Compares pointers: the same trigger with an unchanged folder must give the very same agent,
  // even when the second call passes no callback.
  EXPECT_EQ(*again, *first);
}

TEST_F(AgentPoolTest, AMovedFolderStopsTheOldAgentAndGivesANewOne) {
  std::filesystem::create_directory(dir_ / "second");
  auto shared = std::make_shared<SharedTrigger>(MakeTrigger(dir_.str()));
  auto old = pool_.GetOrCreateAgent(shared, statuses_.Callback());
  ASSERT_TRUE(old);
  ASSERT_TRUE((*old)->StartWatching(Context::Background()));
  ASSERT_TRUE(WaitFor([&] { return (*old)->CurrentStatus() == StatusType::Running; }));

  // The service changes the shared record in place, then asks the pool again.
  shared->Update([&](domain::Trigger& t) { t.Folder = (dir_ / "second").string(); });
  // Asking again is what brings about the change. The old agent must already be idle and its lock
  // file gone when this call returns, hence no waiting in the checks below. The new agent is
  // handed over unstarted, so the caller has to start it.
  auto moved = pool_.GetOrCreateAgent(shared, nullptr);

  ASSERT_TRUE(moved);
  EXPECT_NE(*moved, *old);
  EXPECT_EQ((*moved)->Folder(), (dir_ / "second").string());
  EXPECT_EQ((*moved)->CurrentStatus(), StatusType::Idle);
  EXPECT_EQ((*old)->CurrentStatus(), StatusType::Idle);
  EXPECT_FALSE(std::filesystem::exists(LockFile())) << "the old folder's lock is released";
}

TEST_F(AgentPoolTest, StopAllStopsEveryAgentAndDeleteForgetsWithoutError) {
  std::filesystem::create_directory(dir_ / "second");
  auto firstTrigger = std::make_shared<SharedTrigger>(MakeTrigger(dir_.str()));
  domain::Trigger other = MakeTrigger((dir_ / "second").string());
  // The second trigger needs an id of its own, or the pool would treat it as the first trigger
  // with a moved folder.
  other.ID.TriggerId = domain::EntityId::NewRandom();
  auto secondTrigger = std::make_shared<SharedTrigger>(other);
  auto a = pool_.GetOrCreateAgent(firstTrigger, nullptr);
  auto b = pool_.GetOrCreateAgent(secondTrigger, nullptr);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->StartWatching(Context::Background()));
  ASSERT_TRUE((*b)->StartWatching(Context::Background()));
  ASSERT_TRUE(WaitFor(
      [&] { return (*a)->CurrentStatus() == StatusType::Running && (*b)->CurrentStatus() == StatusType::Running; }));

  pool_.StopAll();

  EXPECT_EQ((*a)->CurrentStatus(), StatusType::Idle);
  EXPECT_EQ((*b)->CurrentStatus(), StatusType::Idle);
  auto same = pool_.GetOrCreateAgent(firstTrigger, nullptr);
  EXPECT_EQ(*same, *a) << "stopped agents stay in the pool";

  EXPECT_TRUE(pool_.DeleteAgent(other.ID));
  // Deleting an id that was never given an agent also counts as success.
  EXPECT_TRUE(pool_.DeleteAgent(domain::TriggerId{}));
  auto fresh = pool_.GetOrCreateAgent(secondTrigger, nullptr);
  // The test still holds the deleted agent through b, so the new one cannot happen to sit at the
  // same address and the comparison is sound.
  EXPECT_NE(*fresh, *b);
}

// The old agent is replaced while its upload is blocked: the save returns at once, and the old agent's threads
// are waited for later, outside the caller's thread.
TEST_F(AgentPoolTest, ReplacingABlockedAgentDoesNotWaitForIt) {
  // Owned by the fake uploader's answer: the parked agent's thread may still be leaving Wait() after this test's
  // body has ended, and the pool lets that thread go only later.
  auto gate = std::make_shared<nolvo::testing::Gate>();
  // Holds the upload inside the gate until the test opens it, then fails it, so the agent's thread
  // is stuck at a known point while the agent is replaced.
  uploader_->SetAnswer([gate](const domain::UploadFileInfo&) -> Result<domain::Task> {
    gate->Wait();
    return Fail("connection reset by peer");
  });
  auto shared = std::make_shared<SharedTrigger>(MakeTrigger(dir_.str()));
  {
    // Kept in an inner block so that the test drops its reference. Otherwise the test itself would
    // keep the old agent alive, and letting go of it in the pool would never lead to its
    // destruction.
    auto old = pool_.GetOrCreateAgent(shared, nullptr);
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->StartWatching(Context::Background()));
  }
  WriteFile(dir_ / "a.pdf", "%PDF %%EOF");
  // One waiter in the gate proves that the upload is under way; replacing the agent earlier would
  // not test a blocked one.
  ASSERT_TRUE(WaitFor([&] { return gate->Waiting() == 1; }));

  const std::string newFolder = (dir_ / "elsewhere").string();
  std::filesystem::create_directories(newFolder);
  shared->Update([&](domain::Trigger& t) { t.Folder = newFolder; });
  std::atomic<bool> replaced{false};
  // Replacing and deleting run on a thread of their own, so a pool that waits shows up as a failed
  // expectation instead of a test that hangs.
  std::thread save([&] {
    EXPECT_TRUE(pool_.GetOrCreateAgent(shared, nullptr));
    EXPECT_TRUE(pool_.DeleteAgent(shared->Id()));
    replaced = true;
  });
  // An EXPECT, not an ASSERT: returning here would leave the gate shut and destroy a joinable
  // std::thread, which ends the program. The gate must also open before join(), because a pool
  // that did wait could not finish until then.
  EXPECT_TRUE(WaitFor([&] { return replaced.load(); })) << "the pool waited for the blocked agent";
  gate->Open();
  save.join();
}

}  // namespace
}  // namespace nolvo::triggers
