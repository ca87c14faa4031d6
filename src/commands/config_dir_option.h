// The value of --config-dir as the commands receive it: "~" expanded to the home folder, made absolute
// against the working directory and cleaned, wherever the option stood among the arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nolvo::commands {

struct PathEnvironment {
  std::function<Result<std::string>()> homeDir;
  std::function<Result<std::string>()> workingDir;
};

// The process's own home folder and working directory.
PathEnvironment ProcessPathEnvironment();

// "~" or "~/x" → home; "~user…" → "cannot expand user-specific home dir"; then absolute and cleaned.
Result<std::string> NormalizeConfigDir(std::string_view value, const PathEnvironment& env);

}  // namespace nolvo::commands
