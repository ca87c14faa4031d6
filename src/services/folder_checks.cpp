#include "services/folder_checks.h"

#include <filesystem>

#include "util/path.h"

namespace nolvo::services {

namespace {

// The folder as the file system resolves it (symbolic links and "..", as far as the path exists), so that a link
// to the configuration folder is the configuration folder.
std::string Resolved(const std::string& folder) {
  std::error_code ec;
  const auto resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  return CleanPath(ec ? folder : resolved.string());
}

bool Inside(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.starts_with(outer) &&
         (outer.ends_with('/') || inner[outer.size()] == '/');
}

}  // namespace

Status CheckClearOfConfigFolder(std::string_view what, const std::string& folder, const std::string& configFolder) {
  if (folder.empty() || configFolder.empty()) return Ok();
  const std::string bound = Resolved(folder), config = Resolved(configFolder);
  const char* how = nullptr;
  if (bound == config) {
    how = "is";
  } else if (Inside(bound, config)) {
    how = "lies inside";
  } else if (Inside(config, bound)) {
    how = "contains";
  } else {
    return Ok();
  }
  return Fail(
      "The folder '{}' of {} cannot be used: it {} the agent's configuration folder '{}', which holds the agent's "
      "credentials and database. Choose another folder.",
      folder, what, how, configFolder);
}

}  // namespace nolvo::services
