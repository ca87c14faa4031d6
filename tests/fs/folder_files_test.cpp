/*
 * Checks how the entries of a folder are listed by a set of name patterns: pattern by pattern, by
 * name within each pattern, as full paths. GetFiles returns the paths at once, while List gives a
 * listing whose entries are addressed by position, so that a caller can leave some out and sort
 * the rest. The matching functions underneath have tests of their own, and one test holds the
 * listing to NameMatchesPattern for several pattern lists.
 */
#include "fs/folder_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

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
  // Pattern order goes before name order: `b.doc` precedes `a.txt`. `c.PDF` stands with the PDFs
  // because case is ignored.
  EXPECT_EQ(*files, (std::vector<std::string>{d + "a.pdf", d + "c.PDF", d + "b.doc", d + "a.txt", d + "z.txt"}));
}

TEST(FolderFilesGetterTest, AFolderTooLargeForOneReadOfItsEntriesIsListedWhole) {
  TempDir dir;
  // Each name has 4 + 200 + 4 = 208 bytes, so 400 of them come to 83,200 bytes. The four-digit
  // prefix makes the order of creation the order by name, so `expected` needs no sort.
  const std::string padding(200, 'n');
  std::vector<std::string> expected;
  for (int i = 0; i < 400; ++i) {
    const std::string name = fmt::format("{:04}{}.pdf", i, padding);
    WriteFile(dir / name, "x");
    expected.push_back(dir.str() + "/" + name);
  }
  auto files = FolderFilesGetter(triggers::SupportedFilePatterns()).GetFiles(dir.str());
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files, expected);
}

TEST(FolderFilesGetterTest, AFileOrAMissingFolderIsAnError) {
  TempDir dir;
  WriteFile(dir / "plain.txt", "x");
  // Both must give an error and not an empty list, which would look like a folder with no files in
  // it.
  for (const std::string& path : {(dir / "plain.txt").string(), (dir / "missing").string()}) {
    EXPECT_FALSE(FolderFilesGetter(triggers::SupportedFilePatterns()).GetFiles(path)) << path;
  }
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
  // A folder is listed when its own name matches, as `archive.zip` does, but folders are not
  // entered, so `processing/inside.pdf` stays out. The slash at the end of the folder passed in
  // must not appear twice.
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
  // `//./` shrinks to one separator, so a folder written in different ways gives the same paths.
  auto files = FolderFilesGetter({"*.pdf"}).GetFiles(dir.str() + "//./");
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files, (std::vector<std::string>{dir.str() + "/a.pdf"}));
}

// A file name and whether at least one supported pattern accepts it.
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

// The last extension decides: `a.PDF.txt` passes and `report.pdf.part` does not. `.pdf` passes
// because nothing needs to stand before the dot, `pdf` fails for want of the dot, and the blank at
// the end of `a.pdf ` makes it another extension.
INSTANTIATE_TEST_SUITE_P(Names, SupportedNameTest,
                         ::testing::Values(NameCase{"Scan.PDF", true}, NameCase{"report.pdf.part", false},
                                           NameCase{".pdf", true}, NameCase{"pdf", false}, NameCase{"a", false},
                                           NameCase{".", false}, NameCase{"Budget.XlSx", true},
                                           NameCase{"archive.tar.ZIP", true}, NameCase{"mail.eml", true},
                                           NameCase{"a.pdf ", false}, NameCase{"a.PDF.txt", true},
                                           NameCase{"photo.heic", false}, NameCase{"x.tif", true}));

TEST(GlobMatchTest, StarNeverCrossesASeparator) {
  EXPECT_TRUE(GlobMatch("*.pdf", "a.pdf"));
  // The stars take `XX` and `YY`.
  EXPECT_TRUE(GlobMatch("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(GlobMatch("*.pdf", "dir/a.pdf"));
  // The star would have to take `b/`, which holds a separator.
  EXPECT_FALSE(GlobMatch("a*c", "ab/c"));
  // A star also matches no characters at all.
  EXPECT_TRUE(GlobMatch("*", ""));
  EXPECT_FALSE(GlobMatch("*.pdf", "a.pdfx"));
}

// The listing decides by extension word for the supported list and by glob for any other list; both must list
// what the name test accepts, pattern by pattern in name order, including names with odd bytes and a name that
// two patterns match.
TEST(FolderFilesGetterTest, ListingAgreesWithTheNameTestForAnyPatternList) {
  TempDir dir;
  // `\xc3\xa9` is one letter in UTF-8, while `\xff` never occurs in valid UTF-8, so matching must
  // not depend on names that decode.
  const std::vector<std::string> names = {"a.pdf",       "A.PDF",      "b.Pdf",
                                          ".pdf",        "a.",         "x.tar.ZIP",
                                          "a.PDF.txt",   "r.pdf.part", "\xc3\xa9t\xc3\xa9.pdf",
                                          "bad\xff.TXT", "a b.docx",   "long.extension",
                                          "pdf",         "n.xlsx ",    "z.jpeg"};
  for (const auto& name : names) WriteFile(dir / name, "x");

  // A name is expected once for each list entry it matches, repeated entries included. With the
  // second list `a.pdf` appears three times: once for `a*` and twice for `*.pdf`.
  const std::vector<std::vector<std::string>> patternLists = {
      triggers::SupportedFilePatterns(), {"*.txt", "a*", "*.pdf", "*.pdf"}, {"*.pdf.part", "*.extension"}};
  for (const auto& patterns : patternLists) {
    std::vector<std::string> sorted = names;
    // std::string orders by unsigned byte, so `A.PDF` precedes `a.pdf` and the name starting with
    // `\xc3` comes last. The listing must keep the same order.
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> expected;
    for (const auto& pattern : patterns) {
      for (const auto& name : sorted) {
        if (NameMatchesPattern(pattern, name)) expected.push_back(dir.str() + "/" + name);
      }
    }
    auto files = FolderFilesGetter(patterns).GetFiles(dir.str());
    ASSERT_TRUE(files) << files.error().Text();
    EXPECT_EQ(*files, expected) << patterns[0];
  }
}

TEST(FolderListingTest, FindsEntriesByNameAndSortsAChosenFew) {
  TempDir dir;
  for (const char* name : {"c.txt", "b.pdf", "a.txt", "d.pdf"}) WriteFile(dir / name, "x");
  auto listing = FolderFilesGetter(triggers::SupportedFilePatterns()).List(dir.str() + "/");
  ASSERT_TRUE(listing) << listing.error().Text();
  EXPECT_EQ(listing->Prefix(), dir.str() + "/");
  ASSERT_EQ(listing->Size(), 4u);
  EXPECT_TRUE(listing->Contains("a.txt"));
  // The beginning of an existing name is not a match.
  EXPECT_FALSE(listing->Contains("a.tx"));
  EXPECT_FALSE(listing->Contains("e.txt"));

  // One flag per position in the listing; a cleared flag leaves that entry out of SortedPositions.
  std::vector<bool> keep(listing->Size(), true);
  listing->ForEachNamed("b.pdf", [&](std::size_t i) { keep[i] = false; });
  std::vector<std::string> kept;
  for (const auto i : listing->SortedPositions(keep)) kept.push_back(listing->Path(i));
  // Pattern order still holds among the entries kept, so `d.pdf` comes before `a.txt`.
  EXPECT_EQ(kept, (std::vector<std::string>{dir.str() + "/d.pdf", dir.str() + "/a.txt", dir.str() + "/c.txt"}));
}

}  // namespace
}  // namespace nolvo::fs
