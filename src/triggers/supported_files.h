// The file types that a watched folder accepts, as name patterns in the order the discovery loop lists them.
// Part of the program, not a setting.
#pragma once

#include <string>
#include <vector>

#include "fs/folder_files.h"

namespace nolvo::triggers {

const std::vector<std::string>& SupportedFilePatterns();
// The one getter of those files, built once: it keeps no state between calls, so every loop and thread shares it.
const fs::FolderFilesGetter& SupportedFiles();

}  // namespace nolvo::triggers
