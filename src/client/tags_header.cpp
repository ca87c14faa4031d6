/*
 * FileTags escapes the values and fixes their order, and createTagsHeader then joins the pairs
 * without escaping again.
 */
#include "client/tags_header.h"

#include "net/url.h"

namespace nolvo::client {

std::string createTagsHeader(const std::vector<std::map<std::string, std::string>>& tags) {
  std::string out;
  for (const auto& tag : tags) {
    for (const auto& [key, value] : tag) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += value;
    }
  }
  return out;
}

std::vector<std::map<std::string, std::string>> FileTags(const std::string& path, const std::string& name,
                                                         const Time& created, const Time& modified) {
  const std::string escapedName = net::QueryEscape(name);
  // One single-entry map for each tag: a single std::map would sort the pairs by key and lose the
  // fixed order.
  return {
      {{"task_name", escapedName}},
      {{"file_name", escapedName}},
      {{"file_path", net::QueryEscape(path)}},
      {{"file_created_time", std::to_string(created.UnixSeconds())}},
      {{"file_modified_time", std::to_string(modified.UnixSeconds())}},
  };
}

}  // namespace nolvo::client
