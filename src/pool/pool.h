// A bounded set of workers for per-file jobs. A submitter sends a Job on Jobs(); the dispatcher starts each
// job, in the order submitted, as soon as one of `workers` slots is free, and the job reports its outcome on
// the results queue the submitter chose. The pool stands by for the life of its cancellation context; once that
// is cancelled it starts nothing more, closes Jobs() and drops the jobs that wait there, so that no submitter
// waits for ever on a pool that has stopped.
//
// Thread safety: Jobs() and RunAll may be used from any thread. The pool never reads or writes a JobResult; a
// process function that touches shared data guards it itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pool/channel.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::pool {

struct JobResult {
  std::string CollectionId;
  std::string TaskId;
  std::optional<Error> Err;  // absent on success
  std::string Filename;
  std::vector<std::string> Filenames;
};

using ResultQueue = std::shared_ptr<Channel<JobResult>>;
using ProcessorFunc = std::function<void(const std::string& filename, const ResultQueue& results)>;

struct Job {
  std::string filename;
  ProcessorFunc process;
  ResultQueue errorChan;
};

class Pool {
 public:
  // Starts the dispatcher under `ctx`. Prefer NewPool.
  Pool(const Context& ctx, int workers);
  // Ends the dispatcher and waits for running workers; queued jobs are dropped.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The queue the dispatcher reads; holds up to workers - 1 jobs, a sender waits while it is full.
  Channel<Job>& Jobs() { return jobs_; }
  int Workers() const { return workers_; }
  // True once the pool's context is cancelled: it starts nothing more.
  bool Stopped() const { return ctx_.Cancelled(); }

 private:
  class Slots;
  void processJobs(Context ctx);
  void startWorker(Job job);

  const int workers_;
  Context ctx_;
  Channel<Job> jobs_;
  std::shared_ptr<Slots> slots_;
  std::mutex workersMu_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Worker> running_;
  std::jthread dispatcher_;
};

std::unique_ptr<Pool> NewPool(const Context& ctx, int workers);

// Runs `work(0)`, `work(1)`, ... `work(count - 1)` on the workers of `pool`, started in that order and at most
// `Workers()` at once, and returns once each has run or been left unrun because the pool stopped. `work` must not
// throw (it runs on a worker thread); it is called on the pool's threads, never on the caller's.
void RunAll(Pool& pool, std::size_t count, const std::function<void(std::size_t index)>& work);

}  // namespace nolvo::pool
