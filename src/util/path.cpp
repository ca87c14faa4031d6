/*
 * Works on the text alone and never asks the file system, so a symbolic link in front of ".." is
 * not taken into account.
 */
#include "util/path.h"

#include <vector>

namespace nolvo {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // ".." cancels a named element, piles up at the front of a relative path and vanishes at the
      // root: "a/../../b" gives "../b", "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Nothing is left of a relative path such as "a/..", which therefore becomes ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return "";
  if (first.empty()) return CleanPath(second);
  if (second.empty()) return CleanPath(first);
  // "/a" and "/b" make "/a//b", which cleans to "/a/b".
  std::string joined(first);
  joined += '/';
  joined += second;
  return CleanPath(joined);
}

// Drops trailing separators but does not clean: "a/b//" gives "b", while "a/.." gives "..".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace nolvo
