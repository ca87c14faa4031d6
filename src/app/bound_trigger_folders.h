// Where the status monitor files a trigger's files: the folder saved for the trigger (the binding's folder,
// enabled or not), and whether the trigger's agent finds that folder away. The saved bindings are the truth of
// which folder is a trigger's; the agent is the one that knows the folder's identity.
// Any thread may call it; the store and the pool guard their own state.
#pragma once

#include <optional>

#include "stores/folder_bindings.h"
#include "triggers/agent.h"
#include "triggers/file_records.h"

namespace nolvo::app {

class BoundTriggerFolders final : public triggers::TriggerFolders {
 public:
  // Both outlive this object.
  BoundTriggerFolders(stores::TriggerStore& bindings, triggers::AgentPool& agents)
      : bindings_(bindings), agents_(agents) {}

  std::optional<triggers::BoundTriggerFolder> FolderOf(const domain::TriggerId& trigger) override;
  std::optional<Error> AwayNow(const domain::TriggerId& trigger) override;

 private:
  stores::TriggerStore& bindings_;
  triggers::AgentPool& agents_;
};

}  // namespace nolvo::app
