/*
 * Serves all joined exporters from one repeating job. Each pass copies the members under the lock,
 * asks the service without it, swaps in the new listing and only then wakes the members, whose own
 * passes read their share through WaitingFor. A published listing is never changed, only replaced.
 */
#include "exporters/export_cycle.h"

#include <algorithm>

namespace nolvo::exporters {

ExportCycle::ExportCycle(Scheduler& scheduler, ExportCalls& calls, const Context& ctx,
                         std::chrono::milliseconds interval)
    : scheduler_(scheduler), calls_(calls) {
  // The callback holds a bare `this`, so the destructor cancels the job. The first timed pass
  // comes after a full interval; a Join brings one sooner.
  job_ = scheduler_.Every(ctx, interval, [this](const Context& jobCtx) { list(jobCtx); },
                          {.lane = Scheduler::Lane::Network, .firstAfter = interval});
}

ExportCycle::~ExportCycle() { job_.Cancel(); }

void ExportCycle::Join(const JobRef& job, const domain::EntityId& projectId) {
  {
    std::lock_guard lock(mu_);
    members_.push_back({job, projectId.String()});
  }
  // Woken only once the member is in the list, so the pass this starts finds it.
  job_.Wake();
}

void ExportCycle::Leave(const JobRef& job) {
  std::lock_guard lock(mu_);
  std::erase_if(members_, [&](const Member& member) { return member.job == job; });
}

void ExportCycle::list(const Context& ctx) {
  std::vector<JobRef> members;
  ProjectIds projects;
  {
    std::lock_guard lock(mu_);
    // An exporter that was stopped leaves once its last pass has returned; it is not served meanwhile.
    for (const Member& member : members_) {
      if (member.job.Stopped()) continue;
      members.push_back(member.job);
      projects.insert(member.project);
    }
  }
  if (members.empty()) return;  // nobody would read the answer
  auto tasks = calls_.ListForExport(ctx, projects);
  std::shared_ptr<const Listing> answer;
  if (!tasks) {
    // A failure replaces the previous listing too, so members get the error rather than old tasks.
    answer = std::make_shared<const Listing>(std::unexpected(tasks.error()));
  } else {
    ByProject byProject;
    for (const auto& task : *tasks) byProject[task.ProjectID].push_back(task.ID);
    answer = std::make_shared<const Listing>(std::move(byProject));
  }
  {
    std::lock_guard lock(mu_);
    last_ = std::move(answer);
  }
  for (const JobRef& member : members) member.Wake();
}

Result<std::vector<domain::EntityId>> ExportCycle::WaitingFor(const domain::EntityId& projectId) const {
  std::shared_ptr<const Listing> last;
  {
    std::lock_guard lock(mu_);
    // Sharing the pointer keeps this listing alive after the lock is released, even if a pass
    // replaces it.
    last = last_;
  }
  if (!last) return Fail("the tasks waiting for export have not been listed yet");
  if (!*last) return std::unexpected(last->error());
  // The service names projects by their short id.
  const auto it = (*last)->find(projectId.String());
  // No tasks is not an error: with A:[1, 3] listed, A gives [1, 3] and C an empty list.
  if (it == (*last)->end()) return std::vector<domain::EntityId>{};
  return it->second;
}

}  // namespace nolvo::exporters
