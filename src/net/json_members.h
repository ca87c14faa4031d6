// Reading members of the service's JSON answers the way a strict decoder does: a missing or null member
// leaves the field at its zero value, a member of another type makes the whole answer unreadable (false).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace nolvo::net {

// True when `value` can be read as a record: an object, or null (which reads as all zero values).
inline bool IsRecord(const nlohmann::json& value) { return value.is_object() || value.is_null(); }

bool ReadStringMember(const nlohmann::json& record, const char* key, std::string& out);
bool ReadIntMember(const nlohmann::json& record, const char* key, std::int64_t& out);
// Calls `readItem` for each element of an array member; a missing or null member is an empty array.
template <typename F>
bool ReadArrayMember(const nlohmann::json& record, const char* key, F&& readItem) {
  if (!record.is_object()) return true;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!readItem(item)) return false;
  }
  return true;
}

}  // namespace nolvo::net
