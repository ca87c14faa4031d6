// What the agent tells the service about an uploaded file: its names and times. The change time (ctime, from
// statx) stands in for the creation time, as the service has always received it.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace nolvo::fs {

struct Info {
  std::string Ext;   // from the last "." of the last path element, dot included, case kept; empty without one
  std::string Path;  // exactly as given
  std::string Name;  // the last path element
  Time Created;      // status-change time, local zone
  Time Modified;     // modification time, local zone
};

// A missing file gives an error for which fs::IsNotExist holds; an entry that is not a regular file (a symbolic
// link, a FIFO, a folder, ...) one that carries NotRegularFile (see regular_file.h).
Result<Info> GetInfo(const std::string& path);

// The extension as Info.Ext defines it, and the same lower-cased.
std::string Ext(std::string_view path);
std::string LowerExt(std::string_view path);

}  // namespace nolvo::fs
