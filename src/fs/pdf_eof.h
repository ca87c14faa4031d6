// Tells whether a PDF looks complete: its end-of-file marker "%%EOF" stands among its last 1024 bytes. The
// discovery loop uses it to leave a PDF alone while it is still being copied into a watched folder.
#pragma once

#include <string>

#include "util/error.h"

namespace nolvo::fs {

class FileEOFMarkerValidator {
 public:
  // False for an empty file; an error for a path whose extension is not ".pdf" (any case) or that cannot be read.
  Result<bool> IsEOFMarkerPresent(const std::string& path) const;
};

}  // namespace nolvo::fs
