#include "jobs/scheduler.h"

#include <pthread.h>

#include <algorithm>

#include "logging/guard.h"

namespace nolvo {

namespace {

using Clock = std::chrono::steady_clock;

// A point `pause` from now that does not overflow for very long pauses.
Clock::time_point After(std::chrono::nanoseconds pause) {
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  return Clock::now() + std::min<std::chrono::nanoseconds>(pause, kFar);
}

}  // namespace

struct Scheduler::Job {
  std::uint64_t id = 0;
  Lane lane = Lane::Local;
  PacedRun run;
  Context ctx = Context::Background();
  bool cancelled = false;
  bool running = false;
  bool wakeAgain = false;  // woken while running: runs again right after
  bool queued = false;
  TimePoint dueAt{};
  TimePoint latestAt{};  // dueAt plus its slack
  std::chrono::nanoseconds lastPause = kUntilWoken;
  std::thread::id runner;  // the worker running it, while it runs
};

Scheduler::Scheduler(logging::Logger logger, Options options) : logger_(std::move(logger)), options_(options) {
  local_.bound = std::max(options.localWorkers, 1);
  network_.bound = std::max(options.networkWorkers, 1);
  options_.slackShare = std::max(options_.slackShare, 1);
}

Scheduler::~Scheduler() { Stop(); }

Scheduler::JobHandle Scheduler::Every(const Context& parent, std::chrono::nanoseconds interval,
                                      std::function<void(const Context&)> run, JobOptions options) {
  return add(
      parent,
      [this, interval, run = std::move(run)](const Context& ctx) {
        RunGuarded(logger_, [&] { run(ctx); });  // a failed run keeps the job's pace
        return interval;
      },
      options);
}

Scheduler::JobHandle Scheduler::Paced(const Context& parent, PacedRun run, JobOptions options) {
  return add(parent, std::move(run), options);
}

Scheduler::JobHandle Scheduler::add(const Context& parent, PacedRun run, JobOptions options) {
  auto job = std::make_shared<Job>();
  job->lane = options.lane;
  job->run = std::move(run);
  job->ctx = Context::WithCancel(parent);
  std::lock_guard lock(mu_);
  job->id = nextId_++;
  if (stopping_) {
    job->cancelled = true;
    job->ctx.Cancel();
    return job;
  }
  jobs_.emplace(job->id, job);
  if (options.firstAfter != kUntilWoken) queueLocked(job, After(options.firstAfter), slackOf(options.firstAfter));
  return job;
}

void Scheduler::Wake(const JobHandle& job) {
  if (!job) return;
  std::lock_guard lock(mu_);
  if (job->cancelled || stopping_) return;
  if (job->running) {
    job->wakeAgain = true;
    return;
  }
  const TimePoint now = Clock::now();
  if (job->queued && job->latestAt <= now) return;  // to be run at once already
  unqueueLocked(*job);
  queueLocked(job, now, std::chrono::nanoseconds::zero());
}

void Scheduler::Cancel(const JobHandle& job) {
  if (!job) return;
  std::unique_lock lock(mu_);
  if (!job->cancelled) {
    job->cancelled = true;
    unqueueLocked(*job);
    jobs_.erase(job->id);
    const Context ctx = job->ctx;
    lock.unlock();
    ctx.Cancel();  // runs its callbacks, which may call back into the scheduler
    lock.lock();
  }
  if (job->runner == std::this_thread::get_id()) return;  // from the job's own run
  runEnded_.wait(lock, [&] { return !job->running; });
}

bool Scheduler::Stopped(const JobHandle& job) { return !job || job->ctx.Cancelled(); }

void Scheduler::Stop() {
  std::vector<JobHandle> jobs;
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, job] : jobs_) {
      job->cancelled = true;
      job->queued = false;
      jobs.push_back(job);
    }
    jobs_.clear();
    for (LaneState* lane : {&local_, &network_}) {
      lane->due.clear();
      lane->latest.clear();
    }
    threads.swap(threads_);
  }
  for (const JobHandle& job : jobs) job->ctx.Cancel();
  for (LaneState* lane : {&local_, &network_}) {
    lane->timekeeperCv.notify_all();
    lane->idleCv.notify_all();
  }
  for (auto& thread : threads) {
    // A run that stops the scheduler cannot wait for its own worker.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  }
  // The jthreads join here, outside the mutex that the ending runs take.
}

std::chrono::nanoseconds Scheduler::slackOf(std::chrono::nanoseconds pause) const {
  return std::min(pause / options_.slackShare, options_.maxSlack);
}

void Scheduler::queueLocked(const JobHandle& job, TimePoint at, std::chrono::nanoseconds slack, Caller caller) {
  LaneState& lane = laneOf(job->lane);
  const TimePoint latest = at + slack;
  const bool earliest = lane.latest.empty() || latest < lane.latest.begin()->first;
  job->queued = true;
  job->dueAt = at;
  job->latestAt = latest;
  lane.due.emplace(at, job->id);
  lane.latest.emplace(latest, job->id);
  if (lane.timekeeper) {
    // It waits for the earliest end of a slack, which has just come nearer.
    if (earliest) lane.timekeeperCv.notify_one();
  } else if (caller == Caller::Other) {
    callWorkerLocked(lane, job->lane);
  }
}

void Scheduler::unqueueLocked(Job& job) {
  if (!job.queued) return;
  LaneState& lane = laneOf(job.lane);
  lane.due.erase({job.dueAt, job.id});
  lane.latest.erase({job.latestAt, job.id});
  job.queued = false;
}

// Someone must keep time for the waiting jobs: an idle worker, else a new one if the lane may grow. With all
// workers busy, the first to finish keeps time.
void Scheduler::callWorkerLocked(LaneState& lane, Lane which) {
  if (lane.idle > 0) {
    lane.idleCv.notify_one();
  } else {
    startWorkerIfNeededLocked(lane, which);
  }
}

void Scheduler::startWorkerIfNeededLocked(LaneState& lane, Lane which) {
  if (stopping_ || lane.idle > 0 || lane.workers >= lane.bound || lane.due.empty()) return;
  ++lane.workers;
  threads_.emplace_back([this, which] { workerLoop(which); });
}

void Scheduler::workerLoop(Lane which) {
  // Named for `top -H` and debuggers: which lane a busy or stuck thread serves.
  ::pthread_setname_np(::pthread_self(), which == Lane::Local ? "nolvo-local" : "nolvo-network");
  LaneState& lane = laneOf(which);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (lane.due.empty() || lane.due.begin()->first > Clock::now()) {
      ++lane.idle;
      if (!lane.due.empty() && !lane.timekeeper) {
        lane.timekeeper = true;
        // A copy: the wait reads its deadline again on waking, when a Cancel may have freed the queue's entry.
        const TimePoint deadline = lane.latest.begin()->first;
        lane.timekeeperCv.wait_until(lock, deadline);
        lane.timekeeper = false;
      } else {
        lane.idleCv.wait(lock);
      }
      --lane.idle;
      continue;
    }
    // Every job due by now, whether or not its slack has run out: the runs of one wake-up.
    const std::uint64_t id = lane.due.begin()->second;
    JobHandle job = jobs_.at(id);
    unqueueLocked(*job);
    job->running = true;
    job->wakeAgain = false;
    job->runner = std::this_thread::get_id();
    // Someone else keeps time for the jobs left, called once the mutex is free, which it needs first.
    bool callIdle = false;
    if (!lane.due.empty() && !lane.timekeeper) {
      callIdle = lane.idle > 0;
      if (!callIdle) startWorkerIfNeededLocked(lane, which);
    }
    lock.unlock();
    if (callIdle) lane.idleCv.notify_one();

    // A run that fails unexpectedly keeps the pause its last run chose.
    std::chrono::nanoseconds pause = job->lastPause;
    RunGuarded(logger_, [&] { pause = job->run(job->ctx); });
    lock.lock();
    job->running = false;
    job->runner = {};
    job->lastPause = pause;
    if (!job->cancelled && !stopping_) {
      if (job->wakeAgain) {
        queueLocked(job, Clock::now(), std::chrono::nanoseconds::zero(), Caller::Worker);
      } else if (pause != kUntilWoken) {
        queueLocked(job, After(pause), slackOf(pause), Caller::Worker);
      }
    }
    runEnded_.notify_all();
  }
}

}  // namespace nolvo
