/*
 * Checks the search for the `%%EOF` marker in the last 1024 bytes of a PDF. A table of file
 * contents drives one test, with the marker placed just inside and just outside that window, and a
 * second test covers the error answers. A marker that is not found is a normal `false`, while
 * another extension or a missing file is an error.
 */
#include "fs/pdf_eof.h"

#include <gtest/gtest.h>

#include "fs/os_error.h"
#include "support/test_support.h"

namespace nolvo::fs {
namespace {

using nolvo::testing::TempDir;
using nolvo::testing::WriteFile;

struct MarkerCase {
  const char* label;
  std::string name;
  std::string content;
  bool present;
};

// `after` is the distance from the end of the marker to the end of the file. With 1024 - 5 = 1019
// the five-byte marker starts on the first byte of the window; with 1020 its first `%` falls
// outside and `%EOF` is left.
std::string Padded(std::size_t before, const std::string& marker, std::size_t after) {
  return std::string(before, 'a') + marker + std::string(after, 'b');
}

class EofMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(EofMarkerTest, LooksOnlyAtTheLast1024Bytes) {
  TempDir dir;
  WriteFile(dir / GetParam().name, GetParam().content);
  auto present = FileEOFMarkerValidator().IsEOFMarkerPresent((dir / GetParam().name).string());
  // Separates "could be examined" from the answer itself; the empty file must pass this check too.
  ASSERT_TRUE(present) << present.error().Text();
  EXPECT_EQ(*present, GetParam().present);
}

INSTANTIATE_TEST_SUITE_P(
    Files, EofMarkerTest,
    ::testing::Values(MarkerCase{"tiny", "a.pdf", "12345%%EOF", true},
                      // the only marker ends 1100 bytes before the end of a 5000-byte file
                      MarkerCase{"too early", "b.pdf", Padded(5000 - 1100 - 5, "%%EOF", 1100), false},
                      MarkerCase{"window start", "c.pdf", Padded(3000, "%%EOF", 1024 - 5), true},
                      MarkerCase{"cut by window", "d.pdf", Padded(3000, "%%EOF", 1024 - 4), false},
                      MarkerCase{"trailing newline", "e.PDF", "%PDF-1.7\n...\n%%EOF\n", true},
                      MarkerCase{"empty", "f.pdf", "", false},
                      MarkerCase{"still copying", "g.pdf", "%PDF-1.7\n1 0 obj", false}),
    [](const auto& info) {
      std::string label = info.param.label;
      // GoogleTest allows letters, digits and underscores in these names, so the blanks have to
      // go.
      for (char& c : label) {
        if (c == ' ') c = '_';
      }
      return label;
    });

TEST(EofMarkerErrorsTest, RefusesOtherExtensionsAndReportsMissingFiles) {
  TempDir dir;
  // The content would pass, so the refusal rests on the extension alone.
  WriteFile(dir / "a.txt", "%%EOF");
  auto notPdf = FileEOFMarkerValidator().IsEOFMarkerPresent((dir / "a.txt").string());
  ASSERT_FALSE(notPdf);
  EXPECT_EQ(notPdf.error().Text(),
            "file '" + (dir / "a.txt").string() + "' is not a PDF, so it is not valid to check for an EOF marker");

  auto missing = FileEOFMarkerValidator().IsEOFMarkerPresent((dir / "gone.pdf").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace nolvo::fs
