/*
 * Each reader writes `out` only on success, so a skipped or rejected member leaves the caller's
 * initial value in place.
 */
#include "net/json_members.h"

namespace nolvo::net {

bool ReadStringMember(const nlohmann::json& record, const char* key, std::string& out) {
  if (!record.is_object()) return true;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool ReadIntMember(const nlohmann::json& record, const char* key, std::int64_t& out) {
  if (!record.is_object()) return true;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // 9223372036854775808 is one above INT64_MAX and would turn negative in the conversion below, so
  // it is refused.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = it->get<std::int64_t>();
  return true;
}

}  // namespace nolvo::net
