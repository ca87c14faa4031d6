#include "app/layout_migration.h"

#include <cerrno>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "fs/os_error.h"
#include "triggers/result_folders.h"
#include "util/path.h"

namespace nolvo::app {

using logging::F;

namespace {

using Bindings = std::map<domain::TriggerId, domain::Trigger>;

class FileTaskStateStoreLister final : public FileRecordsLister {
 public:
  explicit FileTaskStateStoreLister(std::shared_ptr<persistence::FileTaskStateStore> store) : store_(std::move(store)) {}
  Result<std::vector<domain::FileTaskState>> GetAll() override { return store_->GetAll(); }

 private:
  std::shared_ptr<persistence::FileTaskStateStore> store_;
};

// The subfolder a recorded file belongs in under the current layout; empty when it stays where it is.
std::string_view SubfolderForRecord(std::string_view state) {
  using namespace domain;
  if (state == TaskState::Failed) return triggers::kFailedFolder;
  if (state == TaskState::Cancelled) return triggers::kCanceledFolder;
  if (state == TaskState::TimedOut) return triggers::kTimedOutFolder;
  if (state == TaskState::Queued || state == TaskState::Running || state == TaskState::NotStarted ||
      state == TaskState::PendingStartClientAction || state == TaskState::PendingCompleteClientAction) {
    return triggers::kProcessingFolder;
  }
  return {};
}

// Whether any directory was created; the first error ends the work.
Result<bool> createSubfoldersForTriggers(const Bindings& bindings, const logging::Logger& logger) {
  bool created = false;
  for (const auto& [id, binding] : bindings) {
    auto made = triggers::CreateTriggerSubfolders(logger, binding);
    if (!made) return Fail(made.error());
    created = created || *made;
  }
  return created;
}

}  // namespace

void moveFileToSubfolder(const std::string& triggerFolder, const logging::Logger& logger,
                         const domain::FileTaskState& record) {
  const std::string_view subfolder = SubfolderForRecord(record.TaskState);
  if (subfolder.empty()) return;
  const std::string target = JoinPath(JoinPath(triggerFolder, subfolder), BaseName(record.File));
  const logging::Field trigger = F("trigger", record.TriggerId.TriggerId);
  logger.Debug(fmt::format("Moving file '{}' to subfolder '{}'", record.File, target), {trigger});
  if (::rename(record.File.c_str(), target.c_str()) != 0) {
    const Error err = fs::PathError("rename", record.File, errno);
    logger.Warn(fmt::format("Failed to move file {} to {}", record.File, target), {trigger, F("error", err)});
  }
}

Status CreateSubfoldersForTriggers(FileRecordsLister& fileTaskStates, stores::TriggerStore& triggerStore,
                                   const logging::Logger& logger) {
  auto saved = triggerStore.List();
  if (!saved) return Fail(saved.error());
  auto records = fileTaskStates.GetAll();
  if (!records) return Fail(records.error());

  Bindings all, needSubfolders;
  for (const domain::Trigger& binding : *saved) {
    all[binding.ID] = binding;
    if (binding.Enabled) needSubfolders[binding.ID] = binding;
  }
  // A disabled trigger whose files are recorded gets its subfolders too.
  for (const domain::FileTaskState& record : *records) {
    if (auto it = all.find(record.TriggerId); it != all.end()) needSubfolders[it->first] = it->second;
  }
  std::erase_if(needSubfolders, [](const auto& entry) { return entry.second.Folder.empty(); });

  auto created = createSubfoldersForTriggers(needSubfolders, logger);
  if (!created) return Fail(created.error());
  if (!*created) return Ok();

  for (const domain::FileTaskState& record : *records) {
    const auto it = all.find(record.TriggerId);
    if (it == all.end() || it->second.Folder.empty()) continue;
    moveFileToSubfolder(it->second.Folder, logger, record);
  }
  return Ok();
}

Status CreateSubfoldersForTriggers(const std::shared_ptr<persistence::FileTaskStateStore>& fileTaskStates,
                                   const std::shared_ptr<stores::TriggerStore>& triggerStore,
                                   const logging::Logger& logger) {
  FileTaskStateStoreLister lister(fileTaskStates);
  return CreateSubfoldersForTriggers(lister, *triggerStore, logger);
}

}  // namespace nolvo::app
