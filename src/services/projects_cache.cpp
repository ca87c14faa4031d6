#include "services/projects_cache.h"

namespace nolvo::services {

ProjectsCache::ProjectsCache(std::shared_ptr<ProjectsLister> lister, ProjectsCacheOptions options)
    : lister_(std::move(lister)), options_(std::move(options)) {}

Result<std::vector<domain::Project>> ProjectsCache::List(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (!cachePopulated_ || options_.clock() > cacheExpiry_) {
    auto fetched = lister_->List(ctx);
    if (!fetched) return Fail(fetched.error());
    cachedProjects_ = std::move(*fetched);
    cachePopulated_ = true;
    cacheExpiry_ = options_.clock() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.maxAge);
  }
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
