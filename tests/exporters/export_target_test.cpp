/*
 * Checks how ResolveExportTarget joins an exporter's root with a folder and a file name, and when
 * it refuses the result. A table gives the expected file and reported path for each input, and a
 * second test covers names with an embedded NUL byte.
 */
#include "exporters/export_target.h"

#include <gtest/gtest.h>

namespace nolvo::exporters {
namespace {

TEST(ExportTargetTest, ResolvesInsideTheFolderOrRefuses) {
  struct Case {
    const char* root;
    const char* folder;
    const char* name;
    const char* file;  // nullptr: refused
    const char* reported;
  };
  // The joined result decides, not the presence of "..". From /data/out, ".." with "out/a.pdf"
  // comes back to /data/out/a.pdf and is accepted. With "out2/a.pdf" it gives /data/out2/a.pdf,
  // which shares the text prefix but lies elsewhere, so it is refused.
  const Case cases[] = {
      {"/data/out", "invoices/2024", "a.pdf", "/data/out/invoices/2024/a.pdf", "invoices/2024/a.pdf"},
      {"/data/out/", "", "a.pdf", "/data/out/a.pdf", "a.pdf"},
      {"/data/out", "./x//y/", "a.pdf", "/data/out/x/y/a.pdf", "x/y/a.pdf"},
      {"/data/out", "x/..", "a.pdf", "/data/out/a.pdf", "a.pdf"},
      {"/data/out", "/etc", "passwd", "/data/out/etc/passwd", "etc/passwd"},
      {"/data/out", "sub", "/abs.pdf", "/data/out/sub/abs.pdf", "sub/abs.pdf"},
      {"/data/out", "", "../a.pdf", nullptr, nullptr},
      {"/data/out", "..", "out2/a.pdf", nullptr, nullptr},
      {"/data/out", "..", "out/a.pdf", "/data/out/a.pdf", "a.pdf"},
      {"/data/out", "", "", nullptr, nullptr},
      {"/data/out", "x", "..", nullptr, nullptr},
      {"/", "x", "a", "/x/a", "x/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.folder + " | " + c.name);
    auto target = ResolveExportTarget(c.root, c.folder, c.name);
    if (c.file == nullptr) {
      ASSERT_FALSE(target);
      EXPECT_NE(target.error().Text().find("outside the exporter folder"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(target) << target.error().Text();
    EXPECT_EQ(target->file, c.file);
    EXPECT_EQ(target->reportedPath, c.reported);
    // The folder must be the file's path without its last part: /x/a gives /x.
    EXPECT_EQ(target->folder + "/" + target->file.substr(target->file.rfind('/') + 1), target->file);
  }
}

TEST(ExportTargetTest, ANulByteInTheNamesIsRefused) {
  using namespace std::string_view_literals;
  // The system call would see "/data/out/a" while the checks saw more.
  for (const auto& [folder, name] : {std::pair{""sv, "a\0/../../etc/passwd"sv}, std::pair{"x\0y"sv, "a.pdf"sv}}) {
    // The sv literals carry their length, so the bytes after the NUL reach the function; a plain C
    // string would end there.
    auto target = ResolveExportTarget("/data/out", folder, name);
    ASSERT_FALSE(target);
    EXPECT_NE(target.error().Text().find("NUL byte"), std::string::npos) << target.error().Text();
  }
}

}  // namespace
}  // namespace nolvo::exporters
