#include "logging/scheduler.h"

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
  std::chrono::nanoseconds lastPause = kUntilWoken;
  std::thread::id runner;  // the worker running it, while it runs
};

Scheduler::Scheduler(logging::Logger logger, Options options) : logger_(std::move(logger)) {
  local_.bound = std::max(options.localWorkers, 1);
  network_.bound = std::max(options.networkWorkers, 1);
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
  if (options.firstAfter != kUntilWoken) queueLocked(job, After(options.firstAfter));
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
  if (job->queued && job->dueAt <= Clock::now()) return;  // due already
  unqueueLocked(*job);
  queueLocked(job, Clock::now());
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
    local_.due.clear();
    network_.due.clear();
    threads.swap(threads_);
  }
  for (const JobHandle& job : jobs) job->ctx.Cancel();
  local_.cv.notify_all();
  network_.cv.notify_all();
  for (auto& thread : threads) {
    // A run that stops the scheduler cannot wait for its own worker.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
  }
  // The jthreads join here, outside the mutex that the ending runs take.
}

void Scheduler::queueLocked(const JobHandle& job, TimePoint at) {
  LaneState& lane = laneOf(job->lane);
  const bool earliest = lane.due.empty() || at < lane.due.begin()->first;
  job->queued = true;
  job->dueAt = at;
  lane.due.emplace(at, job->id);
  // The worker keeping time waits for the earliest job; an earlier one must reach it, whichever idle worker
  // the notification would otherwise wake.
  if (earliest) {
    lane.cv.notify_all();
  } else if (!lane.timekeeper) {
    lane.cv.notify_one();
  }
  startWorkerIfNeededLocked(lane, job->lane);
}

void Scheduler::unqueueLocked(Job& job) {
  if (!job.queued) return;
  laneOf(job.lane).due.erase({job.dueAt, job.id});
  job.queued = false;
}

void Scheduler::startWorkerIfNeededLocked(LaneState& lane, Lane which) {
  if (stopping_ || lane.idle > 0 || lane.workers >= lane.bound || lane.due.empty()) return;
  ++lane.workers;
  threads_.emplace_back([this, which] { workerLoop(which); });
}

void Scheduler::workerLoop(Lane which) {
  LaneState& lane = laneOf(which);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const bool any = !lane.due.empty();
    if (!any || lane.due.begin()->first > Clock::now()) {
      ++lane.idle;
      if (any && !lane.timekeeper) {
        lane.timekeeper = true;
        // A copy: the wait reads its deadline again on waking, when a Cancel may have freed the queue's entry.
        const TimePoint next = lane.due.begin()->first;
        lane.cv.wait_until(lock, next);
        lane.timekeeper = false;
      } else {
        lane.cv.wait(lock);
      }
      --lane.idle;
      continue;
    }
    const std::uint64_t id = lane.due.begin()->second;
    lane.due.erase(lane.due.begin());
    JobHandle job = jobs_.at(id);
    job->queued = false;
    job->running = true;
    job->wakeAgain = false;
    job->runner = std::this_thread::get_id();
    // The rest wait for another worker: an idle one takes the next due job or keeps time, else a new one starts.
    if (!lane.due.empty()) {
      if (lane.idle > 0) {
        lane.cv.notify_one();
      } else {
        startWorkerIfNeededLocked(lane, which);
      }
    }
    lock.unlock();

    // A run that fails unexpectedly keeps the pause its last run chose.
    std::chrono::nanoseconds pause = job->lastPause;
    RunGuarded(logger_, [&] { pause = job->run(job->ctx); });
    lock.lock();
    job->running = false;
    job->runner = {};
    job->lastPause = pause;
    if (!job->cancelled && !stopping_) {
      if (job->wakeAgain) {
        queueLocked(job, Clock::now());
      } else if (pause != kUntilWoken) {
        queueLocked(job, After(pause));
      }
    }
    runEnded_.notify_all();
  }
}

}  // namespace nolvo
