/*
 * Checks purely textual path handling: cleaning, joining and taking the last element. The paths
 * need not exist on disk.
 */
#include "util/path.h"

#include <gtest/gtest.h>

namespace nolvo {
namespace {

TEST(PathTest, Clean) {
  // A ".." removes the element before it, stays when a relative path has none left, and is dropped
  // at the root: "a/../../b" gives "../b", but "/.." gives "/".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},         {"//", "/"},          {"a/b", "a/b"},     {"a//b/", "a/b"},
      {"./a/./b", "a/b"}, {"a/../b", "b"},   {"a/..", "."},        {"../a", "../a"},   {"a/../../b", "../b"},
      {"/..", "/"},      {"/../a/..", "/"},  {"/a/b/../../c", "/c"}, {"/a/b/./c/", "/a/b/c"}, {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(PathTest, JoinKeepsTheFirstPartEvenBeforeAnAbsoluteSecond) {
  EXPECT_EQ(JoinPath("/home/u", ".nolvo"), "/home/u/.nolvo");
  EXPECT_EQ(JoinPath("/home/u/", "/etc/passwd"), "/home/u/etc/passwd");
  EXPECT_EQ(JoinPath("/home/u", "../../etc"), "/etc");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("a", ""), "a");
  // Two empty parts stay empty, unlike CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(PathTest, BaseName) {
  const std::pair<const char*, const char*> cases[] = {
      {"/in/a.pdf", "a.pdf"}, {"a.pdf", "a.pdf"}, {"/in/dir/", "dir"}, {"/", "/"}, {"", "."}};
  for (const auto& [in, out] : cases) EXPECT_EQ(BaseName(in), out) << in;
}

}  // namespace
}  // namespace nolvo
