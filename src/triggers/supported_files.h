// The file types that a watched folder accepts, as name patterns in the order the discovery loop lists them.
// Part of the program, not a setting.
#pragma once

#include <string>
#include <vector>

namespace nolvo::triggers {

const std::vector<std::string>& SupportedFilePatterns();

}  // namespace nolvo::triggers
