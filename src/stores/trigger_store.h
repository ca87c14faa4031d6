// The folder bindings of triggers (trigger-folders.yaml in the configuration directory): which local folder is
// bound to which trigger of the service, and whether the binding is switched on. Names and statuses come from
// the service and the agents at run time; only the id, folder and switch are kept.
//
// Any thread may call the operations; the store's mutex serialises them, load and save included. Records handed
// out are copies.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/app_directory.h"
#include "domain/records.h"
#include "util/error.h"

namespace nolvo::stores {

inline const Error ErrTriggerNotFound = Error::Sentinel("trigger not found");

inline constexpr std::string_view kTriggerFoldersFileName = "trigger-folders.yaml";

// What the trigger service needs of a binding store.
class TriggerStore {
 public:
  virtual ~TriggerStore() = default;
  virtual Result<domain::Trigger> Get(const domain::TriggerId& id) = 0;
  virtual Result<std::vector<domain::Trigger>> List() = 0;
  virtual Status Set(const domain::Trigger& trigger) = 0;
};

class FSTriggerStore : public TriggerStore {
 public:
  // Nothing is read until the first operation.
  explicit FSTriggerStore(config::AppDirectory appDir) : appDir_(std::move(appDir)) {}

  // A copy of every binding, in file order.
  Result<std::vector<domain::Trigger>> List() override;
  // The binding with the whole id (project and trigger), or ErrTriggerNotFound.
  Result<domain::Trigger> Get(const domain::TriggerId& id) override;
  // Replaces the binding with the same id in place, or appends it; then rewrites the file. The change stays in
  // memory even when the write fails.
  Status Set(const domain::Trigger& trigger) override;

 private:
  Status ensureLoaded();
  Status saveToFile();

  config::AppDirectory appDir_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<domain::Trigger> triggers_;
};

// The bindings read from the text of trigger-folders.yaml; "triggers file is not valid yaml: ..." or an id's
// parse error.
Result<std::vector<domain::Trigger>> ParseTriggerFolders(std::string_view text);
// The file's text for the bindings.
std::string RenderTriggerFolders(const std::vector<domain::Trigger>& triggers);

}  // namespace nolvo::stores
