/*
 * Answers project lookups from one in-memory list and fetches a new one when none is held or the
 * held one has expired. A caller first waits out a running fetch and only then checks the expiry,
 * so callers that waited behind a successful fetch can share its list. The mutex guards the list,
 * the expiry and the fetching flag.
 */
#include "services/projects_cache.h"

namespace nolvo::services {

ProjectsCache::ProjectsCache(ProjectsFetch fetch, ProjectsCacheOptions options)
    : fetch_(std::move(fetch)), options_(std::move(options)) {}

Result<std::vector<domain::Project>> ProjectsCache::List(const Context& ctx) {
  // Registered before mu_ is taken: on an already cancelled context the callback runs at once, here.
  const auto wake = ctx.OnCancel([this] {
    // Notifying under mu_ keeps a cancellation from falling between a waiter's check and its
    // sleep, where the wake-up would be lost.
    std::lock_guard lock(mu_);
    fetchEnded_.notify_all();
  });
  std::unique_lock lock(mu_);
  fetchEnded_.wait(lock, [&] { return !fetching_ || ctx.Cancelled(); });
  if (ctx.Cancelled()) return Fail(ctx.Err());
  if (cachePopulated_ && options_.clock.Steady() <= cacheExpiry_) return cachedProjects_;

  fetching_ = true;
  // Lets the next caller fetch however this one leaves (an exception included).
  struct FetchEnds {
    ProjectsCache& cache;
    std::unique_lock<std::mutex>& lock;
    ~FetchEnds() {
      // After a throw from fetch_ the lock is not held, and the flag may change only under it.
      if (!lock.owns_lock()) lock.lock();
      cache.fetching_ = false;
      cache.fetchEnded_.notify_all();
    }
  } fetchEnds{*this, lock};
  lock.unlock();
  auto fetched = fetch_(ctx);
  lock.lock();
  if (!fetched) return Fail(fetched.error());
  cachedProjects_ = std::move(*fetched);
  cachePopulated_ = true;
  cacheExpiry_ =
      options_.clock.Steady() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.maxAge);
  return cachedProjects_;
}

Result<domain::Project> ProjectsCache::GetProjectWithId(const Context& ctx, std::string_view id) {
  auto projects = List(ctx);
  if (!projects) return Fail(projects.error());
  for (auto& project : *projects) {
    if (project.ID == id) return std::move(project);
  }
  return Fail(ErrProjectNotFound);
}

}  // namespace nolvo::services
