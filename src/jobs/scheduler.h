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
// Jobs come in two lanes with workers of their own, so that waits of one kind never hold up the other: "local"
// jobs touch only the disk and finish quickly (discovery, lock refreshes, clean-ups); "network" jobs may wait on
// the service for as long as a request lasts (task creation, status checks, export cycles). A lane starts a
// worker when a job is due and none is free, up to its bound, and keeps it.
//
// Threads: any thread may add, wake and cancel jobs, also a job's own run. Cancel cancels the job's context and
// returns once a run under way has returned (at once when called from that run). Stop (and destruction) cancels
// every job and joins the workers; a run is expected to end soon after its context is cancelled. The mutex
// covers the jobs' bookkeeping and is never held while a job runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "util/context.h"

namespace nolvo {

// Which workers run a job (see above).
enum class JobLane { Local, Network };

struct JobOptions {
  JobLane lane = JobLane::Local;
  // The pause before the first run; Scheduler::kUntilWoken leaves the job waiting for its first Wake.
  std::chrono::nanoseconds firstAfter = std::chrono::nanoseconds::zero();
};

struct SchedulerOptions {
  int localWorkers = 4;
  int networkWorkers = 12;
  // A pause of p may end up to p / slackShare late, and at most maxSlack (see above).
  int slackShare = 32;
  std::chrono::nanoseconds maxSlack = std::chrono::milliseconds(200);
};

class Scheduler {
 public:
  using Lane = JobLane;
  using JobOptions = nolvo::JobOptions;
  using Options = SchedulerOptions;
  // A pause that lasts until the job is woken.
  static constexpr std::chrono::nanoseconds kUntilWoken = std::chrono::nanoseconds::max();

  struct Job;
  using JobHandle = std::shared_ptr<Job>;
  // A run that names the pause before the next one (kUntilWoken: until woken).
  using PacedRun = std::function<std::chrono::nanoseconds(const Context&)>;

  explicit Scheduler(logging::Logger logger, Options options = {});
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A job that runs every `interval`; its context is a child of `parent`, so cancelling `parent` ends its
  // waits and requests (it keeps being scheduled until cancelled here).
  JobHandle Every(const Context& parent, std::chrono::nanoseconds interval, std::function<void(const Context&)> run,
                  JobOptions options = {});
  // A job whose every run chooses the pause before the next.
  JobHandle Paced(const Context& parent, PacedRun run, JobOptions options = {});
  // Runs the job soon: at once when it waits, right after the current run when it runs.
  void Wake(const JobHandle& job);
  // Ends the job: no further run; returns once a run under way has returned (at once when called from it).
  void Cancel(const JobHandle& job);
  // True once the job's context is cancelled (by Cancel, Stop or its parent): it has nothing more to do.
  static bool Stopped(const JobHandle& job);
  // Cancels every job and waits for the runs under way and the workers; no job runs after it.
  void Stop();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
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

  JobHandle add(const Context& parent, PacedRun run, JobOptions options);
  void workerLoop(Lane lane);
  // Who queues a job: a worker whose run has just ended keeps time itself when it finds no timekeeper; any other
  // caller calls a worker to.
  enum class Caller { Worker, Other };
  void queueLocked(const JobHandle& job, TimePoint at, std::chrono::nanoseconds slack, Caller caller = Caller::Other);
  std::chrono::nanoseconds slackOf(std::chrono::nanoseconds pause) const;
  void callWorkerLocked(LaneState& lane, Lane which);
  void unqueueLocked(Job& job);
  void startWorkerIfNeededLocked(LaneState& lane, Lane which);
  LaneState& laneOf(Lane lane) { return lane == Lane::Local ? local_ : network_; }

  logging::Logger logger_;
  Options options_;
  std::mutex mu_;
  std::condition_variable runEnded_;  // a run returned (Cancel waits for it)
  bool stopping_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, JobHandle> jobs_;  // every job not yet cancelled
  LaneState local_;
  LaneState network_;
  std::vector<std::jthread> threads_;
};

}  // namespace nolvo
