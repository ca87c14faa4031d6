// Lists the direct entries of a folder whose names match one of a set of "*.ext" style patterns. Used by the
// discovery loop of every trigger agent, on that agent's thread; the getter holds no mutable state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nolvo::fs {

class FolderFilesGetter {
 public:
  explicit FolderFilesGetter(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

  // Full paths (folder + "/" + name), grouped by pattern in the getter's order and sorted by name (byte order)
  // within each group. Not recursive; subfolders are tested by name like files.
  Result<std::vector<std::string>> GetFiles(std::string_view folder) const;

 private:
  std::vector<std::string> patterns_;
};

// The name test of the listing: the name's extension is lower-cased, then the name is matched against the
// glob `pattern`, where "*" matches any run of characters other than "/" and every other character itself.
bool NameMatchesPattern(std::string_view pattern, std::string_view name);

// Glob match of `name` against `pattern` as described above, without the extension folding.
bool GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace nolvo::fs
