// Lists the direct entries of a folder whose names match one of a set of "*.ext" style patterns. Used by the
// discovery loop of every trigger agent, on that agent's thread; the getter holds no mutable state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace nolvo::fs {

// One listing kept compact: the matching names back to back in one buffer, so that a folder of many thousand
// files costs a few allocations instead of one per entry. Entries come in the folder's own order until Sort;
// an entry is one name with one pattern it matched (a name matching two patterns is two entries).
class FolderListing {
 public:
  // The cleaned folder followed by "/": what every listed path begins with.
  const std::string& Prefix() const { return prefix_; }
  std::size_t Size() const { return entries_.size(); }
  std::string_view Name(std::size_t i) const { return {bytes_.data() + entries_[i].offset, entries_[i].size}; }
  std::string Path(std::size_t i) const;

  // Puts the entries into listing order: grouped by pattern in the getter's order, by name (byte order) within a
  // group.
  void Sort();
  // The entries' positions in listing order, of those `keep` accepts (by position), without sorting the rest.
  std::vector<std::uint32_t> SortedPositions(const std::vector<bool>& keep) const;

  // Finds entries by name in constant time; built on first use.
  // Calls `found` with the position of every entry called `name`.
  template <typename F>
  void ForEachNamed(std::string_view name, F&& found) const {
    buildIndex();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t s = std::hash<std::string_view>{}(name)&mask;; s = (s + 1) & mask) {
      const std::uint32_t slot = slots_[s];
      if (slot == kEmpty) return;
      if (Name(slot) == name) found(static_cast<std::size_t>(slot));
    }
  }
  bool Contains(std::string_view name) const {
    bool any = false;
    ForEachNamed(name, [&](std::size_t) { any = true; });
    return any;
  }

 private:
  friend class FolderFilesGetter;
  struct Entry {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t group;
  };
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  bool before(const Entry& a, const Entry& b) const;
  void buildIndex() const;

  std::string prefix_;
  std::string bytes_;
  std::vector<Entry> entries_;
  mutable std::vector<std::uint32_t> slots_;  // open addressing by name hash; kEmpty marks a free slot
};

class FolderFilesGetter {
 public:
  explicit FolderFilesGetter(std::vector<std::string> patterns);

  // Full paths (folder + "/" + name), grouped by pattern in the getter's order and sorted by name (byte order)
  // within each group. Not recursive; subfolders are tested by name like files.
  Result<std::vector<std::string>> GetFiles(std::string_view folder) const;
  // The same listing without building a path per entry.
  Result<FolderListing> List(std::string_view folder) const;
  // Whether a listing would take an entry of that name.
  bool Matches(std::string_view name) const;

 private:
  // The patterns that matched the name, in the getter's order.
  void groupsOf(std::string_view name, std::vector<std::uint32_t>& out) const;

  std::vector<std::string> patterns_;
  // Set when every pattern is "*" and a literal ".ext" (no further "." or "*", at most 8 bytes): a name then
  // matches exactly when its lower-cased extension equals the suffix, which one comparison of words decides.
  bool suffixesOnly_ = false;
  std::vector<std::uint64_t> suffixWords_;
};

// The name test of the listing: the name's extension is lower-cased, then the name is matched against the
// glob `pattern`, where "*" matches any run of characters other than "/" and every other character itself.
bool NameMatchesPattern(std::string_view pattern, std::string_view name);

// Glob match of `name` against `pattern` as described above, without the extension folding.
bool GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace nolvo::fs
