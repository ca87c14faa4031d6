#include "pool/pool.h"

#include <algorithm>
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
    if (!slots_->Acquire(ctx, slots_)) return;  // cancelled while waiting: the job is dropped
    startWorker(std::move(*job));
    if (ctx.Cancelled()) return;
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

}  // namespace nolvo::pool
