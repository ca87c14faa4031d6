#include "fs/folder_files.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "fs/os_error.h"
#include "util/path.h"

namespace nolvo::fs {

namespace {

// A name with its extension lower-cased; empty for names that never match.
std::string FoldedName(std::string_view name) {
  if (name.size() < 2) return {};
  std::string folded(name);
  const auto dot = folded.rfind('.');
  if (dot == std::string::npos) return folded;
  std::transform(folded.begin() + static_cast<std::ptrdiff_t>(dot), folded.end(),
                 folded.begin() + static_cast<std::ptrdiff_t>(dot),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return folded;
}

// Every supported pattern is "*" followed by a literal suffix; those need no backtracking.
bool IsStarSuffix(std::string_view pattern) {
  return pattern.size() >= 1 && pattern[0] == '*' && pattern.find('*', 1) == std::string_view::npos;
}

bool MatchFolded(std::string_view pattern, std::string_view folded) {
  if (folded.empty()) return false;
  if (IsStarSuffix(pattern)) {
    const std::string_view suffix = pattern.substr(1);
    if (folded.size() < suffix.size() || !folded.ends_with(suffix)) return false;
    // The star part may not contain a "/" (names never do, but the rule is the glob's).
    return folded.substr(0, folded.size() - suffix.size()).find('/') == std::string_view::npos;
  }
  return GlobMatch(pattern, folded);
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos && name[starN] != '/') {
      // Let the last star swallow one more character (never a separator).
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool NameMatchesPattern(std::string_view pattern, std::string_view name) {
  if (name == ".") return false;
  return MatchFolded(pattern, FoldedName(name));
}

Result<std::vector<std::string>> FolderFilesGetter::GetFiles(std::string_view folder) const {
  std::string dir(folder);
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> stream(::opendir(dir.c_str()));
  if (!stream) return Fail(PathError("open", dir, errno));

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", dir, errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());

  std::vector<std::string> folded;
  folded.reserve(names.size());
  for (const auto& name : names) folded.push_back(name == "." ? std::string() : FoldedName(name));

  // Joined like a cleaned path join: the folder is cleaned once, names hold no separator.
  std::string prefix = CleanPath(dir);
  if (prefix != "/") prefix += '/';
  std::vector<std::string> paths;
  for (const auto& pattern : patterns_) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (MatchFolded(pattern, folded[i])) paths.push_back(prefix + names[i]);
    }
  }
  return paths;
}

}  // namespace nolvo::fs
