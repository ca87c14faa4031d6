// The two file-system helpers that the configuration directory and almost every other component use: an
// existence test that tells "missing" apart from "cannot look", and folder creation with its parents that
// names the folder and the user when it fails.
#pragma once

#include <string>

#include <sys/types.h>

#include "util/error.h"

namespace nolvo::fs {

// True when the path can be examined (a file, a folder or anything else); false without an error when it does
// not exist; false with the error for any other failure (for example no permission on a parent folder).
Result<bool> DirectoryOrFileExists(const std::string& path);

// Creates the folder and its missing parents with `mode` (before the file-creation mask). An existing folder is
// no error. On failure the error reads "could not create folder '<path>' - please check user '<user>' has write
// permissions: <reason>".
Status CreateDir(const std::string& path, mode_t mode);

}  // namespace nolvo::fs
