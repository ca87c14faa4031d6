// Moves a file, also across file systems (rename first, then copy, flush, keep the mode and remove the source).
// An existing destination file is replaced. Called from the trigger loops and the task status monitor.
#pragma once

#include <string>

#include "util/error.h"

namespace nolvo::fs {

Status MoveFile(const std::string& source, const std::string& destination);

}  // namespace nolvo::fs
