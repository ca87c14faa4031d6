#include "app/bound_trigger_folders.h"

namespace nolvo::app {

std::optional<triggers::BoundTriggerFolder> BoundTriggerFolders::FolderOf(const domain::TriggerId& trigger) {
  auto binding = bindings_.Get(trigger);
  if (!binding || binding->Folder.empty()) return std::nullopt;
  // The agent of that folder knows the folder's identity; without one (disabled, or the binding moved) the
  // monitor looks at the folder itself.
  std::optional<Error> away;
  if (auto agent = agents_.Find(trigger); agent && agent->Folder() == binding->Folder) away = agent->LastKnownAway();
  return triggers::BoundTriggerFolder{binding->Folder, std::move(away)};
}

std::optional<Error> BoundTriggerFolders::AwayNow(const domain::TriggerId& trigger) {
  auto binding = bindings_.Get(trigger);
  if (!binding || binding->Folder.empty()) return std::nullopt;
  if (auto agent = agents_.Find(trigger); agent && agent->Folder() == binding->Folder) return agent->FolderAway();
  return std::nullopt;
}

}  // namespace nolvo::app
