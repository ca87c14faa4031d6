#include "pool/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
    : workers_(std::max(workers, 1)), ctx_(Context::WithCancel(ctx)), slots_(std::make_shared<Slots>(workers_)) {}

Pool::~Pool() { ctx_.Cancel(); }

std::unique_ptr<Pool> NewPool(const Context& ctx, int workers) { return std::make_unique<Pool>(ctx, workers); }

void RunAll(Pool& pool, std::size_t count, const std::function<void(std::size_t index)>& work) {
  if (count == 0) return;
  // One thread per worker that may run, each taking the next item until none is left: the items start in order
  // and at most `workers` at once (over every caller), without a thread started and ended for every item.
  const std::size_t threads = std::min(count, static_cast<std::size_t>(pool.Workers()));
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> running;
  running.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      if (!pool.slots_->Acquire(pool.ctx_, pool.slots_)) return;  // stopped while waiting: left unrun
      for (std::size_t i = next++; i < count && !pool.Stopped(); i = next++) work(i);
      pool.slots_->Release();
    });
  }
  // The threads join here: every item has run or was left unrun.
}

}  // namespace nolvo::pool
