/*
 * Finds files by binary search, which relies on the table being sorted by path.
 */
#include "assets/embedded_files.h"

#include <algorithm>

#include "assets/embedded_files_table.h"

namespace nolvo::assets {

const EmbeddedFile* FindEmbeddedFile(std::string_view path) {
  const std::span<const EmbeddedFile> files = EmbeddedFiles();
  const auto it = std::ranges::lower_bound(files, path, {}, &EmbeddedFile::path);
  // The search yields the first path not less than the one asked for, possibly a different file.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const EmbeddedFile> EmbeddedFiles() { return detail::kEmbeddedFiles; }

}  // namespace nolvo::assets
