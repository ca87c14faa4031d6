#include "triggers/pending_watch.h"

namespace nolvo::triggers {

PendingWatch::PendingWatch(CreatorRecords& records, Scheduler& scheduler, const Context& ctx,
                           std::chrono::nanoseconds interval)
    : records_(records), scheduler_(scheduler) {
  job_ = scheduler_.Every(ctx, interval, [this](const Context&) { check(); }, {.firstAfter = interval});
}

PendingWatch::~PendingWatch() { job_.Cancel(); }

std::shared_ptr<void> PendingWatch::Add(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  wakes_.emplace(id, std::move(wake));
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard lock(mu_);
    wakes_.erase(id);
  });
}

void PendingWatch::check() {
  {
    // Without a running trigger there is no one to wake, and the look costs the database a lock and a read.
    std::lock_guard lock(mu_);
    if (wakes_.empty()) return;
  }
  const std::optional<std::uint64_t> generation = records_.PendingGeneration();
  std::lock_guard lock(mu_);
  // A store that cannot tell its generation counts as changed: each creator then reads its records.
  if (generation && generation == seen_) return;
  seen_ = generation;
  for (const auto& [id, wake] : wakes_) wake();
}

}  // namespace nolvo::triggers
