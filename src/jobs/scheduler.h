// The agent's periodic work: every loop (discovery, task creation, status checks, export cycles, lock refreshes,
// store clean-ups) is a job here, run on a few worker threads whose number does not depend on how many jobs
// there are. A job runs at once (or after its first delay), then again a pause after each run has ended: its
// interval, or what the run itself asks for. A job never runs twice at once; Wake runs it soon (right after the
// run under way, if any) and then keeps its pace. Each run is guarded: an escaping exception is logged and the
// job keeps its pace.
//
// A pause ends within a small share of its length (its slack, at most SchedulerOptions::maxSlack) and never before:
// a worker that wakes for one job also runs every other job that is due by then, so a thousand folders listed every
// five seconds cost a few dozen wake-ups a second, not two hundred, and jobs that ran together stay together. A
// woken job has no slack. A job whose slack has run out while the others' runs go on is taken by an idle worker.
//
// Jobs come in three lanes with workers of their own, so that waits of one kind never hold up another: "local"
// jobs touch only the disk and finish quickly (discovery, lock refreshes, clean-ups); "network" jobs may wait on
// the service for as long as a request lasts (status checks, export cycles); "upload" jobs send files, which
// over a slow link takes minutes, and however many do so the other two lanes keep their workers. A lane starts a
// worker when a job is due and none is free, up to its bound, and keeps it.
//
// Jobs that name the same group never run at once, whatever their lanes: the jobs that touch one folder share
// its group, so a folder whose file system does not answer ties up one worker, not one per job. A job due while
// another of its group runs waits aside, holding no worker, and runs as soon as that run has returned.
//
// A job belongs to the one JobHandle that adding it returned: moving the handle hands the job on, and destroying it
// ends the job. Whoever must only wake a job it does not own keeps a JobRef.
//
// A batch (RunBatch) is one-shot work split into items: the caller runs items itself and the lane's free workers
// join in, so a batch never waits for a worker, also when every worker of its lane is busy.
//
// Time is the clock's (SchedulerOptions::clock): a test moves it and calls TimeMoved, and due jobs run without any
// real time passing.
//
// Threads: any thread may add, wake and cancel jobs, also a job's own run. A handle's Cancel cancels the job's
// context and returns once a run under way has returned (at once when called from that run). Stop (and destruction) cancels
// every job and joins the workers; a run is expected to end soon after its context is cancelled. The mutex
// covers the jobs' bookkeeping and is never held while a job runs. The scheduler outlives every handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "util/clock.h"
#include "util/context.h"

namespace nolvo {

// Which workers run a job (see above).
enum class JobLane { Local, Network, Upload };

struct JobOptions {
  JobLane lane = JobLane::Local;
  // The pause before the first run; Scheduler::kUntilWoken leaves the job waiting for its first Wake.
  std::chrono::nanoseconds firstAfter = std::chrono::nanoseconds::zero();
  // Jobs of one non-empty group never run at once (see above).
  std::string group;
};

struct SchedulerOptions {
  int localWorkers = 4;
  int networkWorkers = 12;
  int uploadWorkers = 12;
  // A pause of p may end up to p / slackShare late, and at most maxSlack (see above).
  int slackShare = 32;
  std::chrono::nanoseconds maxSlack = std::chrono::milliseconds(200);
  // Where due times are read from (its steady time).
  Clock clock;
};

class Scheduler;
struct SchedulerJob;

// What a component keeps to wake a job that another one owns; a job that has ended ignores it. Copyable.
class JobRef {
 public:
  JobRef() = default;
  // Runs the job soon: at once when it waits, right after the current run when it runs.
  void Wake() const;
  // True once the job's context is cancelled (by its owner, Stop or its parent): it has nothing more to do.
  bool Stopped() const;
  explicit operator bool() const { return job_ != nullptr; }
  friend bool operator==(const JobRef& a, const JobRef& b) { return a.job_ == b.job_; }

 private:
  friend class Scheduler;
  friend class JobHandle;
  JobRef(Scheduler* scheduler, std::shared_ptr<SchedulerJob> job) : scheduler_(scheduler), job_(std::move(job)) {}
  Scheduler* scheduler_ = nullptr;
  std::shared_ptr<SchedulerJob> job_;
};

// The owner's hold on a job: move-only, and the job ends when the handle is destroyed or given a new job.
class JobHandle {
 public:
  JobHandle() = default;
  ~JobHandle() { Cancel(); }
  JobHandle(JobHandle&& other) noexcept : ref_(std::exchange(other.ref_, {})) {}
  JobHandle& operator=(JobHandle&& other) noexcept;
  JobHandle(const JobHandle&) = delete;
  JobHandle& operator=(const JobHandle&) = delete;

  void Wake() const { ref_.Wake(); }
  // Ends the job: no further run; returns once a run under way has returned (at once when called from it). The
  // handle is empty afterwards.
  void Cancel();
  bool Stopped() const { return ref_.Stopped(); }
  const JobRef& Ref() const { return ref_; }
  explicit operator bool() const { return static_cast<bool>(ref_); }

 private:
  friend class Scheduler;
  explicit JobHandle(JobRef ref) : ref_(std::move(ref)) {}
  JobRef ref_;
};

class Scheduler {
 public:
  using Lane = JobLane;
  using JobOptions = nolvo::JobOptions;
  using Options = SchedulerOptions;
  using TimePoint = Clock::SteadyTime;
  // A pause that lasts until the job is woken.
  static constexpr std::chrono::nanoseconds kUntilWoken = std::chrono::nanoseconds::max();

  using Job = SchedulerJob;
  using JobHandle = nolvo::JobHandle;
  using JobRef = nolvo::JobRef;
  // A run that names the pause before the next one (kUntilWoken: until woken).
  using PacedRun = std::function<std::chrono::nanoseconds(const Context&)>;

  explicit Scheduler(logging::Logger logger, Options options = {});
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A job that runs every `interval`; its context is a child of `parent`, so cancelling `parent` ends its
  // waits and requests (it keeps being scheduled until its handle ends it).
  JobHandle Every(const Context& parent, std::chrono::nanoseconds interval, std::function<void(const Context&)> run,
                  JobOptions options = {});
  // A job whose every run chooses the pause before the next.
  JobHandle Paced(const Context& parent, PacedRun run, JobOptions options = {});
  // Runs work(0), ..., work(count - 1), each once and at most `atOnce` at a time, on the calling thread and on
  // the free workers of `lane`; returns once each item has run, or was left unrun because `ctx` was cancelled.
  // An escaping exception is logged and ends only its item.
  void RunBatch(const Context& ctx, Lane lane, std::size_t count, std::size_t atOnce,
                const std::function<void(std::size_t index)>& work);
  // Cancels every job and waits for the runs under way and the workers; no job runs after it.
  void Stop();
  // The clock was moved on (a test's clock): the jobs due by its new time run now.
  void TimeMoved();

 private:
  using Queue = std::set<std::pair<TimePoint, std::uint64_t>>;  // by a time, then by job id
  struct LaneState {
    int bound = 1;
    int workers = 0;
    int idle = 0;  // the timekeeper and the workers waiting to be called
    // One idle worker waits for the earliest end of a slack; the others wait to be called.
    bool timekeeper = false;
    Queue due;     // waiting jobs by when they are due
    Queue latest;  // the same jobs by when their slack runs out
    std::condition_variable timekeeperCv;
    std::condition_variable idleCv;
  };

  friend class nolvo::JobRef;
  friend class nolvo::JobHandle;
  void wake(const std::shared_ptr<Job>& job);
  void cancel(const std::shared_ptr<Job>& job);
  TimePoint now() const { return options_.clock.Steady(); }
  // A point `pause` from now that does not overflow for very long pauses.
  TimePoint after(std::chrono::nanoseconds pause) const;
  JobHandle add(const Context& parent, PacedRun run, JobOptions options);
  void workerLoop(Lane lane);
  // Who queues a job: a worker whose run has just ended keeps time itself when it finds no timekeeper; any other
  // caller calls a worker to.
  enum class Caller { Worker, Other };
  void queueLocked(const std::shared_ptr<Job>& job, TimePoint at, std::chrono::nanoseconds slack, Caller caller = Caller::Other);
  std::chrono::nanoseconds slackOf(std::chrono::nanoseconds pause) const;
  void callWorkerLocked(LaneState& lane, Lane which);
  void unqueueLocked(Job& job);
  void startWorkerIfNeededLocked(LaneState& lane, Lane which);
  // Whether the job may run now; if not, it waits aside until its group's run has returned.
  bool takeGroupLocked(const std::shared_ptr<Job>& job);
  // The job's group is free again: the jobs that waited aside are due at once.
  void releaseGroupLocked(const Job& job);
  LaneState& laneOf(Lane lane) {
    return lane == Lane::Local ? local_ : lane == Lane::Network ? network_ : upload_;
  }

  logging::Logger logger_;
  Options options_;
  std::mutex mu_;
  std::condition_variable runEnded_;  // a run returned (Cancel waits for it)
  bool stopping_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Job>> jobs_;  // every job not yet cancelled
  LaneState local_;
  LaneState network_;
  LaneState upload_;
  // By group: the jobs that came due while one of the group ran (the running one is not in it). A group is here
  // while one of its jobs runs.
  std::map<std::string, std::vector<std::shared_ptr<Job>>, std::less<>> groupsRunning_;
  std::vector<std::jthread> threads_;
};

}  // namespace nolvo
