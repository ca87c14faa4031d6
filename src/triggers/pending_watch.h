// The task creators' one look for work that comes without a wake. Discovery wakes its trigger's creator when it
// records a file, but a record can also become pending in other ways: the service puts a task back, another
// program writes the database. Rather than every creator asking the records every second, one job asks once a
// second for all of them (the records' pending generation) and wakes every creator when it moved. An idle agent
// then costs one question a second, whatever its number of triggers.
//
// Threads: Add and the handles it returns may be used from any thread. A wake is called under the watch's lock,
// so a creator that drops its handle is never woken afterwards; a wake must not call back into the watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "jobs/scheduler.h"
#include "triggers/file_records.h"
#include "util/context.h"

namespace nolvo::triggers {

class PendingWatch {
 public:
  // Starts the job on `scheduler`; `records` and the scheduler outlive the watch.
  PendingWatch(CreatorRecords& records, Scheduler& scheduler, const Context& ctx, std::chrono::nanoseconds interval);
  ~PendingWatch();  // ends the job; every handle must be gone by then
  PendingWatch(const PendingWatch&) = delete;
  PendingWatch& operator=(const PendingWatch&) = delete;

  // Calls `wake` whenever the pending generation has moved (or cannot be told), until the handle is dropped.
  [[nodiscard]] std::shared_ptr<void> Add(std::function<void()> wake);

 private:
  void check();

  CreatorRecords& records_;
  Scheduler& scheduler_;
  std::mutex mu_;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakes_;
  std::optional<std::uint64_t> seen_;
  Scheduler::JobHandle job_;
};

}  // namespace nolvo::triggers
