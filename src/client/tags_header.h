// The value of the "X-Nolvo-Tags" upload header: the file's name, path and times as query-style pairs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/time.h"

namespace nolvo::client {

// Each key and value written as "key=value", in list order, joined with "&". Values are used as given.
std::string createTagsHeader(const std::vector<std::map<std::string, std::string>>& tags);

// The five tags of an uploaded file, in their fixed order: task_name and file_name (the base name), file_path
// (the full path), each escaped for a query component, then file_created_time and file_modified_time as whole
// seconds since 1970-01-01 00:00:00 UTC.
std::vector<std::map<std::string, std::string>> FileTags(const std::string& path, const std::string& name,
                                                         const Time& created, const Time& modified);

}  // namespace nolvo::client
