/*
 * Supplies the trigger-specific steps of the shared binding service: refusing a save whose folder
 * overlaps another enabled trigger's, and creating the result subfolders. Overlap is judged on
 * resolved paths, so two spellings of one directory count as the same folder.
 */
#include "services/trigger_service.h"

#include <filesystem>

#include "triggers/trigger_folder.h"
#include "util/path.h"

namespace nolvo::services {

template class BindingService<TriggerKind>;

namespace {

// The folder as the file system resolves it (symbolic links and "..", as far as the path exists).
std::string ResolvedFolder(const std::string& folder) {
  std::error_code ec;
  // The error_code overload reports file system errors without throwing; on failure the given text
  // is cleaned and used instead.
  const auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(folder), ec);
  return CleanPath(ec ? folder : resolved.string());
}

}  // namespace

bool FoldersOverlap(const std::string& a, const std::string& b) {
  const std::string x = ResolvedFolder(a), y = ResolvedFolder(b);
  auto inside = [](const std::string& inner, const std::string& outer) {
    // The character after the prefix must be a separator: "/data/in/x" lies inside "/data/in", but
    // "/data/inbox" does not. An outer path that ends in "/", such as the root, already supplies
    // it.
    return inner.size() > outer.size() && inner.starts_with(outer) &&
           (outer.ends_with('/') || inner[outer.size()] == '/');
  };
  return x == y || inside(x, y) || inside(y, x);
}

Status TriggerKind::CheckSave(const domain::Trigger& given, const std::vector<domain::Trigger>& others) {
  if (!given.Enabled || given.Folder.empty()) return Ok();
  // Ids are not compared, so `others` must leave out the trigger being saved, or its own enabled
  // binding would count as an overlap.
  for (const domain::Trigger& other : others) {
    if (!other.Enabled || other.Folder.empty() || !FoldersOverlap(given.Folder, other.Folder)) continue;
    return Fail("The folder '{}' overlaps the folder '{}' of the enabled trigger '{}'", given.Folder, other.Folder,
                other.Name);
  }
  return Ok();
}

Status TriggerKind::PrepareFolder(const logging::Logger& logger, const domain::Trigger& record) {
  if (record.Folder.empty()) return Ok();  // the agent's start names the missing folder
  if (auto made = triggers::TriggerFolder(record.Folder).CreateSubfolders(logger, record.ID.TriggerId.String()); !made)
    return Fail(made.error());
  return Ok();
}

}  // namespace nolvo::services
