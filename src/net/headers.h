// HTTP header fields of a request or response. Names are kept in canonical form ("Content-Type",
// "X-Nolvo-Tags") and looked up without regard to case; the order of insertion is kept for rendering.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolvo::net {

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case, the rest lower.
std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace nolvo::net
