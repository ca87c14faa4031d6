#include "app/bound_trigger_folders.h"

namespace nolvo::app {

std::optional<triggers::BoundTriggerFolder> BoundTriggerFolders::FolderOf(const domain::TriggerId& trigger) {
  auto binding = bindings_.Get(trigger);
  if (!binding || binding->Folder.empty()) return std::nullopt;
  return triggers::BoundTriggerFolder{binding->Folder, std::nullopt};
}

}  // namespace nolvo::app
