// Lexical path handling shared by every component that builds a path from parts: joining never lets a later
// absolute part replace the earlier ones, and the result is always cleaned.
#pragma once

#include <string>
#include <string_view>

namespace nolvo {

// The shortest lexically equivalent path: repeated separators, "." elements and ".." elements that follow a
// named element are removed, ".." at the root is dropped, and no trailing separator remains. "" becomes ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with one separator and cleans the result; "" when every part is empty.
std::string JoinPath(std::string_view first, std::string_view second);

// The last element of the path ("." for the empty path, "/" for the root).
std::string BaseName(std::string_view path);

}  // namespace nolvo
