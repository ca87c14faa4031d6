#include "fs/folder_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fs/os_error.h"
#include "support/test_support.h"
#include "triggers/supported_files.h"

namespace nolvo::fs {
namespace {

using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

TEST(FolderFilesGetterTest, ListsByPatternOrderThenByName) {
  TempDir dir;
  for (const char* name : {"b.doc", "a.pdf", "c.PDF", "z.txt", "a.txt"}) WriteFile(dir / name, "x");

  auto files = FolderFilesGetter(triggers::SupportedFilePatterns()).GetFiles(dir.str());

  ASSERT_TRUE(files) << files.error().Text();
  const std::string d = dir.str() + "/";
  EXPECT_EQ(*files, (std::vector<std::string>{d + "a.pdf", d + "c.PDF", d + "b.doc", d + "a.txt", d + "z.txt"}));
}

TEST(FolderFilesGetterTest, SkipsLockFileTemporaryNamesAndOutcomeFoldersButListsMatchingFolders) {
  TempDir dir;
  WriteFile(dir / "notes.txt.tmp", "x");
  WriteFile(dir / ".nolvo.lock", "1\n2");
  for (const char* sub : {"processing", "completed", "failed", "canceled", "timed-out", "archive.zip"}) {
    std::filesystem::create_directory(dir / sub);
  }
  WriteFile(dir / "processing" / "inside.pdf", "%%EOF");

  auto files = FolderFilesGetter(triggers::SupportedFilePatterns()).GetFiles(dir.str() + "/");

  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files, (std::vector<std::string>{dir.str() + "/archive.zip"}));
}

TEST(FolderFilesGetterTest, MissingFolderIsNotFound) {
  TempDir dir;
  auto files = FolderFilesGetter(triggers::SupportedFilePatterns()).GetFiles((dir / "gone").string());
  ASSERT_FALSE(files);
  EXPECT_TRUE(IsNotExist(files.error())) << files.error().Text();
}

TEST(FolderFilesGetterTest, ConsecutiveSeparatorsInTheFolderAreCleaned) {
  TempDir dir;
  WriteFile(dir / "a.pdf", "x");
  auto files = FolderFilesGetter({"*.pdf"}).GetFiles(dir.str() + "//./");
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files, (std::vector<std::string>{dir.str() + "/a.pdf"}));
}

struct NameCase {
  const char* name;
  bool listed;
};

class SupportedNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SupportedNameTest, ExtensionComparedWithoutCase) {
  bool matched = false;
  for (const auto& pattern : triggers::SupportedFilePatterns()) matched |= NameMatchesPattern(pattern, GetParam().name);
  EXPECT_EQ(matched, GetParam().listed) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Names, SupportedNameTest,
                         ::testing::Values(NameCase{"Scan.PDF", true}, NameCase{"report.pdf.part", false},
                                           NameCase{".pdf", true}, NameCase{"pdf", false}, NameCase{"a", false},
                                           NameCase{".", false}, NameCase{"Budget.XlSx", true},
                                           NameCase{"archive.tar.ZIP", true}, NameCase{"mail.eml", true},
                                           NameCase{"a.pdf ", false}, NameCase{"a.PDF.txt", true},
                                           NameCase{"photo.heic", false}, NameCase{"x.tif", true}));

TEST(GlobMatchTest, StarNeverCrossesASeparator) {
  EXPECT_TRUE(GlobMatch("*.pdf", "a.pdf"));
  EXPECT_TRUE(GlobMatch("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(GlobMatch("*.pdf", "dir/a.pdf"));
  EXPECT_FALSE(GlobMatch("a*c", "ab/c"));
  EXPECT_TRUE(GlobMatch("*", ""));
  EXPECT_FALSE(GlobMatch("*.pdf", "a.pdfx"));
}

}  // namespace
}  // namespace nolvo::fs
