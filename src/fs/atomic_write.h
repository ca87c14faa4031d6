// Whole-file replacement that a crash can never leave half done: the bytes go to a new file in the target's
// folder, which is flushed to disk and then renamed over the target. Readers see either the old content or the
// new, never a mix. The new file is created with `mode` (before the process's file-creation mask) from its first
// moment, so a secret file is never readable by others, not even while it is written. Any thread may call it.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/error.h"

namespace nolvo::fs {

// Replaces the file at `path` by `bytes`. On failure the previous file is untouched and no temporary file
// remains; the error carries the system's reason (for example "Permission denied").
Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace nolvo::fs
