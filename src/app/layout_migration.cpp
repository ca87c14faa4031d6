/*
 * Brings trigger folders saved under the older layout into the one with subfolders. The bindings
 * and the triggers found in the file records together decide which folders get subfolders. Only
 * when at least one directory was newly made are the records read, their files moved into place
 * and the records pointed at the new paths. Failing to list bindings or records ends the run with
 * an error, while trouble with one folder or file is logged and passed over. In `initServices`
 * this comes before the triggers are loaded.
 */
#include "app/layout_migration.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "domain/task_state.h"
#include "fs/folder_identity.h"
#include "services/folder_checks.h"
#include "triggers/placement.h"
#include "triggers/trigger_folder.h"
#include "util/path.h"

namespace nolvo::app {

using logging::F;

namespace {

using Bindings = std::map<domain::TriggerId, domain::Trigger>;

// Answers the lister's questions with the store's own queries, in place of the base versions that
// load every record and sift it in memory. It only borrows the store, which must outlive it.
class FileTaskStateStoreLister final : public FileRecordsLister {
 public:
  explicit FileTaskStateStoreLister(persistence::FileTaskStateStore& store) : store_(store) {}
  Result<std::vector<domain::FileTaskState>> GetAll() override { return store_.GetAll(); }
  Result<std::vector<domain::TriggerId>> GetRecordedTriggers() override { return store_.GetRecordedTriggerIds(); }
  // Must select the same records as the base version, which drops the states in
  // `domain::kUnfiledTaskStates`.
  Result<std::vector<domain::FileTaskState>> GetRecordsToFile() override {
    return store_.GetAllButPendingAndCompleted();
  }
  Status Relocate(const std::string& file, const std::string& movedTo) override {
    return store_.Relocate(file, movedTo);
  }

 private:
  persistence::FileTaskStateStore& store_;
};

// Whether any directory was created. A folder that is away (missing, dead, not mounted) is logged and left to
// its agent, which waits for it and makes its subfolders once it is back: one folder never ends the start.
bool createSubfoldersForTriggers(const Bindings& bindings, const logging::Logger& logger) {
  bool created = false;
  for (const auto& [id, binding] : bindings) {
    // A share that is not mounted yet leaves its bare mount point, where nothing is to be made.
    if (auto unmounted = fs::UnmountedMountPointOf(binding.Folder)) {
      logger.Warn(fmt::format("Could not create the subfolders of trigger folder '{}'; its trigger waits for it",
                              binding.Folder),
                  {F("trigger", binding.ID.TriggerId),
                   F("error", fmt::format("nothing is mounted on '{}', a mount point of /etc/fstab", *unmounted))});
      continue;
    }
    auto made = triggers::TriggerFolder(binding.Folder).CreateSubfolders(logger, binding.ID.TriggerId.String());
    if (!made) {
      logger.Warn(fmt::format("Could not create the subfolders of trigger folder '{}'; its trigger waits for it",
                              binding.Folder),
                  {F("trigger", binding.ID.TriggerId), F("error", made.error())});
      continue;
    }
    // The folder's subfolders are made before this line, so an earlier `true` never skips a later
    // folder. Results of false, true, false give true.
    created = created || *made;
  }
  return created;
}

}  // namespace

// Fallback built on `GetAll`: each trigger id once, in the order first met, so records of A, B, A
// give A, B. No records give an empty list, not an error.
Result<std::vector<domain::TriggerId>> FileRecordsLister::GetRecordedTriggers() {
  auto records = GetAll();
  if (!records) return Fail(records.error());
  std::vector<domain::TriggerId> ids;
  for (const auto& record : *records) {
    if (std::find(ids.begin(), ids.end(), record.TriggerId) == ids.end()) ids.push_back(record.TriggerId);
  }
  return ids;
}

Result<std::vector<domain::FileTaskState>> FileRecordsLister::GetRecordsToFile() {
  auto records = GetAll();
  if (!records) return Fail(records.error());
  std::erase_if(*records, [](const domain::FileTaskState& r) {
    return std::ranges::find(domain::kUnfiledTaskStates, r.TaskState) != domain::kUnfiledTaskStates.end();
  });
  return records;
}

// Empty both when the placement names no subfolder for the record and when the move failed; in
// either case the caller leaves the record's path alone.
std::optional<std::string> moveFileToSubfolder(const std::string& triggerFolder, const logging::Logger& logger,
                                               const domain::FileTaskState& record) {
  const triggers::TriggerFolder folder(triggerFolder);
  const auto placement = triggers::Placement::Of(folder, record, record.TaskState, triggers::FilingRule::OlderLayout);
  const auto place = placement.To();
  if (!place) return std::nullopt;
  // Serves the log lines only. The path to record is the one `Bring` returns, which can differ
  // when the name is taken.
  const std::string target = folder.PathOf(*place, BaseName(record.File));
  const logging::Field trigger = F("trigger", record.TriggerId.TriggerId);
  logger.Debug(fmt::format("Moving file '{}' to subfolder '{}'", record.File, target), {trigger});
  auto moved = placement.Bring();
  if (!moved) {
    logger.Warn(fmt::format("Failed to move file {} to {}", record.File, target), {trigger, F("error", moved.error())});
    return std::nullopt;
  }
  return *moved;
}

Status CreateSubfoldersForTriggers(FileRecordsLister& fileTaskStates, stores::TriggerStore& triggerStore,
                                   const logging::Logger& logger, const std::string& configFolder) {
  auto saved = triggerStore.List();
  if (!saved) return Fail(saved.error());
  auto recorded = fileTaskStates.GetRecordedTriggers();
  if (!recorded) return Fail(recorded.error());

  // `all` keeps disabled bindings too, because the records are matched against it further down;
  // `needSubfolders` holds just the folders to prepare.
  Bindings all, needSubfolders;
  for (const domain::Trigger& binding : *saved) {
    all[binding.ID] = binding;
    if (binding.Enabled) needSubfolders[binding.ID] = binding;
  }
  // A disabled trigger whose files are recorded gets its subfolders too.
  for (const domain::TriggerId& id : *recorded) {
    // A recorded trigger without a binding has no folder to prepare and is passed over.
    if (auto it = all.find(id); it != all.end()) needSubfolders[it->first] = it->second;
  }
  // The check's result is false on a conflict with the configuration folder, so such a binding
  // drops out here and gets no subfolders.
  std::erase_if(needSubfolders, [&](const auto& entry) {
    return entry.second.Folder.empty() ||
           !services::CheckClearOfConfigFolder("a trigger", entry.second.Folder, configFolder);
  });

  // Usual way out once the subfolders exist: no record is read. A single new directory in one
  // folder is enough to go through the records of all bindings.
  if (!createSubfoldersForTriggers(needSubfolders, logger)) return Ok();

  // Pending and completed files stay where they are, so only the others are read.
  auto records = fileTaskStates.GetRecordsToFile();
  if (!records) return Fail(records.error());
  for (const domain::FileTaskState& record : *records) {
    const auto it = all.find(record.TriggerId);
    if (it == all.end() || it->second.Folder.empty()) continue;
    // The record follows the file, which may have taken a free name beside one already there.
    if (auto moved = moveFileToSubfolder(it->second.Folder, logger, record)) {
      // Done after the move, since only then is the final path known. A failure here does not stop
      // the remaining records.
      if (auto relocated = fileTaskStates.Relocate(record.File, *moved); !relocated) {
        logger.Warn(fmt::format("Failed to record the new path {} of {}", *moved, record.File),
                    {F("error", relocated.error())});
      }
    }
  }
  return Ok();
}

Status CreateSubfoldersForTriggers(persistence::FileTaskStateStore& fileTaskStates, stores::TriggerStore& triggerStore,
                                   const logging::Logger& logger, const std::string& configFolder) {
  // Being a `FileRecordsLister`, the adapter selects the other overload, so this call does not
  // recurse.
  FileTaskStateStoreLister lister(fileTaskStates);
  return CreateSubfoldersForTriggers(lister, triggerStore, logger, configFolder);
}

}  // namespace nolvo::app
