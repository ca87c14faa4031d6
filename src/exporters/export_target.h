// Where one exported file goes. The service names a subfolder and a file name for every exported file; both
// come from outside, so the result is checked to lie inside the exporter's folder before anything is created
// or written. A second absolute part never replaces the folder (it is joined below it); ".." elements that
// climb above the folder, or a file name that names the folder itself, are refused.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace nolvo::exporters {

struct ExportTarget {
  std::string folder;        // the folder that holds the file (created with its parents before writing)
  std::string file;          // the full path of the file
  std::string reportedPath;  // the file's path relative to the exporter's folder, as events list it
};

Result<ExportTarget> ResolveExportTarget(std::string_view exporterFolder, std::string_view fileFolder,
                                         std::string_view fileName);

}  // namespace nolvo::exporters
