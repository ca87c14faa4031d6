#include "jobs/scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "logging/guard.h"

namespace nolvo {

struct SchedulerJob {
  std::uint64_t id = 0;
  Scheduler::Lane lane = Scheduler::Lane::Local;
  std::string group;
  Scheduler::PacedRun run;
  Context ctx = Context::Background();
  bool cancelled = false;
  bool running = false;
  bool wakeAgain = false;  // woken while running: runs again right after
  bool queued = false;
  bool aside = false;  // due, waiting for its group
  Scheduler::TimePoint dueAt{};
  Scheduler::TimePoint latestAt{};  // dueAt plus its slack
  std::chrono::nanoseconds lastPause = Scheduler::kUntilWoken;
  std::thread::id runner;  // the worker running it, while it runs
};

Scheduler::Scheduler(logging::Logger logger, Options options) : logger_(std::move(logger)), options_(options) {
  local_.bound = std::max(options.localWorkers, 1);
  network_.bound = std::max(options.networkWorkers, 1);
  upload_.bound = std::max(options.uploadWorkers, 1);
  options_.slackShare = std::max(options_.slackShare, 1);
}

Scheduler::~Scheduler() { Stop(); }

void JobRef::Wake() const {
  if (job_) scheduler_->wake(job_);
}

bool JobRef::Stopped() const { return !job_ || job_->ctx.Cancelled(); }

JobHandle& JobHandle::operator=(JobHandle&& other) noexcept {
  if (this != &other) {
    Cancel();
    ref_ = std::exchange(other.ref_, {});
  }
  return *this;
}

void JobHandle::Cancel() {
  JobRef ref = std::exchange(ref_, {});
  if (ref.job_) ref.scheduler_->cancel(ref.job_);
}

Scheduler::TimePoint Scheduler::after(std::chrono::nanoseconds pause) const {
  constexpr auto kFar = std::chrono::hours(24 * 365 * 100);
  return now() + std::min<std::chrono::nanoseconds>(pause, kFar);
}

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
  job->group = std::move(options.group);
  job->run = std::move(run);
  job->ctx = Context::WithCancel(parent);
  std::lock_guard lock(mu_);
  job->id = nextId_++;
  if (stopping_) {
    job->cancelled = true;
    job->ctx.Cancel();
    return JobHandle(JobRef(this, std::move(job)));
  }
  jobs_.emplace(job->id, job);
  if (options.firstAfter != kUntilWoken) queueLocked(job, after(options.firstAfter), slackOf(options.firstAfter));
  return JobHandle(JobRef(this, std::move(job)));
}

void Scheduler::wake(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(mu_);
  if (job->cancelled || stopping_ || job->aside) return;  // one aside runs as soon as it may
  if (job->running) {
    job->wakeAgain = true;
    return;
  }
  const TimePoint at = now();
  if (job->queued && job->latestAt <= at) return;  // to be run at once already
  unqueueLocked(*job);
  queueLocked(job, at, std::chrono::nanoseconds::zero());
}

void Scheduler::cancel(const std::shared_ptr<Job>& job) {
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

void Scheduler::RunBatch(const Context& ctx, Lane lane, std::size_t count, std::size_t atOnce,
                         const std::function<void(std::size_t index)>& work) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  const auto takeItems = [&] {
    for (std::size_t i = next++; i < count && !ctx.Cancelled(); i = next++) RunGuarded(logger_, [&] { work(i); });
  };
  // Helpers that no worker took before the caller ran out of items are cancelled unrun; the others end with the
  // item they hold, and the cancel waits for it.
  std::vector<JobHandle> helpers;
  const std::size_t helping = std::min(count, std::max<std::size_t>(atOnce, 1)) - 1;
  for (std::size_t h = 0; h < helping; ++h) {
    helpers.push_back(add(
        ctx,
        [&](const Context&) {
          takeItems();
          return kUntilWoken;
        },
        {.lane = lane}));
  }
  takeItems();
  for (JobHandle& helper : helpers) helper.Cancel();
}

void Scheduler::TimeMoved() {
  std::lock_guard lock(mu_);
  for (LaneState* lane : {&local_, &network_}) lane->timekeeperCv.notify_all();
}

void Scheduler::Stop() {
  std::vector<std::shared_ptr<Job>> jobs;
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
    groupsRunning_.clear();
    for (LaneState* lane : {&local_, &network_, &upload_}) {
      lane->due.clear();
      lane->latest.clear();
    }
    threads.swap(threads_);
  }
  for (const auto& job : jobs) job->ctx.Cancel();
  for (LaneState* lane : {&local_, &network_, &upload_}) {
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

void Scheduler::queueLocked(const std::shared_ptr<Job>& job, TimePoint at, std::chrono::nanoseconds slack, Caller caller) {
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

bool Scheduler::takeGroupLocked(const std::shared_ptr<Job>& job) {
  if (job->group.empty()) return true;
  const auto [running, first] = groupsRunning_.try_emplace(job->group);
  if (first) return true;
  job->aside = true;
  running->second.push_back(job);
  return false;
}

void Scheduler::releaseGroupLocked(const Job& job) {
  if (job.group.empty()) return;
  const auto running = groupsRunning_.find(job.group);
  if (running == groupsRunning_.end()) return;
  std::vector<std::shared_ptr<Job>> aside = std::move(running->second);
  groupsRunning_.erase(running);
  for (const std::shared_ptr<Job>& waiting : aside) {
    waiting->aside = false;
    if (!waiting->cancelled && !stopping_) queueLocked(waiting, now(), std::chrono::nanoseconds::zero());
  }
}

namespace {

const char* ThreadName(JobLane lane) {
  switch (lane) {
    case JobLane::Local:
      return "nolvo-local";
    case JobLane::Network:
      return "nolvo-network";
    case JobLane::Upload:
      return "nolvo-upload";
  }
  return "nolvo-jobs";
}

}  // namespace

void Scheduler::workerLoop(Lane which) {
  // Named for `top -H` and debuggers: which lane a busy or stuck thread serves.
  ::pthread_setname_np(::pthread_self(), ThreadName(which));
  LaneState& lane = laneOf(which);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (lane.due.empty() || lane.due.begin()->first > now()) {
      ++lane.idle;
      if (!lane.due.empty() && !lane.timekeeper) {
        lane.timekeeper = true;
        // A copy: the wait reads its deadline again on waking, when a Cancel may have freed the queue's entry.
        const TimePoint deadline = lane.latest.begin()->first;
        // The clock's time, waited for in real time: a test's clock moves on through TimeMoved.
        lane.timekeeperCv.wait_for(lock, deadline - now());
        lane.timekeeper = false;
      } else {
        lane.idleCv.wait(lock);
      }
      --lane.idle;
      continue;
    }
    // Every job due by now, whether or not its slack has run out: the runs of one wake-up.
    const std::uint64_t id = lane.due.begin()->second;
    std::shared_ptr<Job> job = jobs_.at(id);
    unqueueLocked(*job);
    if (!takeGroupLocked(job)) continue;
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
    releaseGroupLocked(*job);
    if (!job->cancelled && !stopping_) {
      if (job->wakeAgain) {
        queueLocked(job, now(), std::chrono::nanoseconds::zero(), Caller::Worker);
      } else if (pause != kUntilWoken) {
        queueLocked(job, after(pause), slackOf(pause), Caller::Worker);
      }
    }
    runEnded_.notify_all();
  }
}

}  // namespace nolvo
