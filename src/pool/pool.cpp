#include "pool/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

namespace nolvo::pool {

// A counting semaphore whose wait also ends when a context is cancelled. Shared with the cancellation
// callback, which may still run after the pool is gone.
class Pool::Slots {
 public:
  explicit Slots(int count) : free_(count) {}

  // False when `ctx` was cancelled before a slot could be taken.
  bool Acquire(const Context& ctx, const std::shared_ptr<Slots>& self) {
    auto wake = ctx.OnCancel([weak = std::weak_ptr<Slots>(self)] {
      if (auto s = weak.lock()) s->Wake();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.Cancelled(); });
    // A cancelled pool starts nothing more, even when a slot came free at the same moment.
    if (ctx.Cancelled()) return false;
    --free_;
    return true;
  }

  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

Pool::Pool(const Context& ctx, int workers)
    : workers_(std::max(workers, 1)),
      ctx_(Context::WithCancel(ctx)),
      jobs_(static_cast<std::size_t>(workers_ - 1)),
      slots_(std::make_shared<Slots>(workers_)) {
  dispatcher_ = std::jthread([this, c = ctx_] { processJobs(c); });
}

Pool::~Pool() {
  ctx_.Cancel();
  jobs_.Close();
  if (dispatcher_.joinable()) dispatcher_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(workersMu_);
    workers.swap(running_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Pool::processJobs(Context ctx) {
  for (;;) {
    std::optional<Job> job = jobs_.Receive();
    if (!job) return;
    if (!slots_->Acquire(ctx, slots_)) break;  // cancelled while waiting: the job is dropped
    startWorker(std::move(*job));
    if (ctx.Cancelled()) break;
  }
  // Nothing takes jobs any more: a submitter waiting for room must not wait for ever, and a job's owner may be
  // waiting for its job to be run or dropped, so the waiting jobs are let go now rather than with the pool.
  jobs_.Close();
  while (jobs_.TryReceive()) {
  }
}

void Pool::startWorker(Job job) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(workersMu_);
  // Finished workers are joined here so the list stays as short as the number of running jobs.
  std::erase_if(running_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
  running_.push_back(Worker{done, std::jthread([job = std::move(job), done, slots = slots_] {
                              if (job.process) job.process(job.filename, job.errorChan);
                              slots->Release();
                              done->store(true);
                            })});
}

std::unique_ptr<Pool> NewPool(const Context& ctx, int workers) { return std::make_unique<Pool>(ctx, workers); }

namespace {

// Counts the jobs of one RunAll down as each one ends, whether it ran or was dropped by a pool that stopped.
class Countdown {
 public:
  explicit Countdown(std::size_t count) : left_(count) {}
  void Down() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t left_;
};

}  // namespace

void RunAll(Pool& pool, std::size_t count, const std::function<void(std::size_t index)>& work) {
  if (count == 0) return;
  // One job per worker that may run, each taking the next item until none is left: the items start in order and
  // at most `workers` at once, without a thread started and ended for every item.
  const std::size_t jobs = std::min(count, static_cast<std::size_t>(pool.Workers()));
  auto countdown = std::make_shared<Countdown>(jobs);
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t j = 0; j < jobs; ++j) {
    // Counted down when the last copy of the job is gone: after it ran, or unrun when the pool stopped.
    std::shared_ptr<void> token(nullptr, [countdown](void*) { countdown->Down(); });
    Job job{std::to_string(j),
            [&pool, &work, count, next, token](const std::string&, const ResultQueue&) {
              for (std::size_t i = (*next)++; i < count && !pool.Stopped(); i = (*next)++) work(i);
            },
            nullptr};
    token.reset();
    (void)pool.Jobs().Send(std::move(job));  // a closed pool drops it here
  }
  countdown->Wait();
}

}  // namespace nolvo::pool
