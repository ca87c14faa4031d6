// The projects of the service, with their triggers and exporters, as the configuration services ask for them on
// every refresh: answered from a copy that is at most ten seconds old, so that a busy user interface does not
// call the service each time. Nothing is kept on disk and nothing refreshes in the background.
//
// Any thread may call it. One fetch runs at a time; callers that arrive during it wait for its list, each only
// as long as its own context lasts (a stopping caller is never held up by another caller's slow fetch). The
// mutex is never held over the network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::services {

inline const Error ErrProjectNotFound = Error::Sentinel("Project not found");

// What the configuration services list the service's projects through: this cache in the application, a fake in
// tests.
class ProjectsLister {
 public:
  virtual ~ProjectsLister() = default;
  virtual Result<std::vector<domain::Project>> List(const Context& ctx) = 0;
};

// Fetches the list from the service (the projects endpoint of the cloud client, which this layer does not see).
using ProjectsFetch = std::function<Result<std::vector<domain::Project>>(const Context& ctx)>;

struct ProjectsCacheOptions {
  // How long a fetched list is answered from, counted from the end of the fetch.
  std::chrono::nanoseconds maxAge = std::chrono::seconds(10);
  Clock clock;
};

class ProjectsCache : public ProjectsLister {
 public:
  explicit ProjectsCache(ProjectsFetch fetch, ProjectsCacheOptions options = {});

  // The cached list, fetched again when none was fetched yet or it has expired. A failed fetch returns the
  // fetch's error unchanged (not the stale list) and the next call tries again.
  Result<std::vector<domain::Project>> List(const Context& ctx) override;
  // The first project whose id equals `id` exactly, or ErrProjectNotFound.
  Result<domain::Project> GetProjectWithId(const Context& ctx, std::string_view id);

 private:
  ProjectsFetch fetch_;
  ProjectsCacheOptions options_;
  std::mutex mu_;
  std::condition_variable fetchEnded_;
  bool fetching_ = false;
  std::vector<domain::Project> cachedProjects_;
  bool cachePopulated_ = false;
  std::chrono::steady_clock::time_point cacheExpiry_{};
};

}  // namespace nolvo::services
