// A bound on per-item work that several callers share: RunAll runs the items of one caller on threads of its
// own, and no more than `workers` items of all callers run at once. The pool stands by for the life of its
// cancellation context; once that is cancelled it starts nothing more, so that no caller waits for ever on a pool
// that has stopped.
//
// Thread safety: RunAll may be called from any thread; an item that touches shared data guards it itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "util/context.h"

namespace nolvo::pool {

class Pool {
 public:
  // Prefer NewPool.
  Pool(const Context& ctx, int workers);
  // Stops the pool; the callers of RunAll must have returned.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int Workers() const { return workers_; }
  // True once the pool's context is cancelled: it starts nothing more.
  bool Stopped() const { return ctx_.Cancelled(); }

 private:
  friend void RunAll(Pool& pool, std::size_t count, const std::function<void(std::size_t index)>& work);
  class Slots;

  const int workers_;
  Context ctx_;
  std::shared_ptr<Slots> slots_;
};

std::unique_ptr<Pool> NewPool(const Context& ctx, int workers);

// Runs `work(0)`, `work(1)`, ... `work(count - 1)` on the workers of `pool`, started in that order and at most
// `Workers()` at once, and returns once each has run or been left unrun because the pool stopped. `work` must not
// throw (it runs on a worker thread); it is called on the pool's threads, never on the caller's.
void RunAll(Pool& pool, std::size_t count, const std::function<void(std::size_t index)>& work);

}  // namespace nolvo::pool
