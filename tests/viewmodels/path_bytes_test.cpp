#include "viewmodels/path_bytes.h"

#include <gtest/gtest.h>

namespace nolvo::viewmodels {
namespace {

TEST(PathBytesTest, OnlyAPathThatItsTextCannotNameGetsItsBytesAndTheyComeBackExactly) {
  struct Case {
    std::string path;
    bool needsBytes;
  };
  const Case cases[] = {
      {"/in/scan 1.pdf", false},
      {"/in/caf\xC3\xA9 \xF0\x9F\x93\x84.pdf", false},
      {"/in/ctl \x01\x7F\"\\.pdf", false},
      // Latin-1, a cut sequence at the end, a surrogate, an overlong slash; of each length modulo three.
      {"/in/r\xE9try.txt", true},
      {"/in/r\xE9try.tx", true},
      {"/in/r\xE9try.t", true},
      {"/in/cut \xE2\x82", true},
      {"/in/\xED\xA0\x80.pdf", true},
      {"/in/\xC0\xAF.pdf", true},
      {"\xFF", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    const std::string bytes = PathBytesFor(c.path);
    EXPECT_EQ(!bytes.empty(), c.needsBytes);
    if (bytes.empty()) continue;
    auto back = PathFromBytes(bytes);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.path);
  }
  // The standard alphabet with padding, as a browser's atob() reads it.
  EXPECT_EQ(PathBytesFor("/in/r\xE9try.txt"), "L2luL3LpdHJ5LnR4dA==");
}

TEST(PathBytesTest, ATextThatIsNotExactlyTheFormOfAPathIsRefused) {
  for (const char* text : {"", "L2lu L3Lp", "L2luL3LpdHJ5LnR4dA=", "L2luL3LpdHJ5LnR4dA", "L2lu=3Lp",
                           "A===", "AB==", "L2luL3LpdHJ5LnR4dB==", "L2-uL3Lp", "/in/r\xEF\xBF\xBDtry.txt"}) {
    auto path = PathFromBytes(text);
    EXPECT_FALSE(path) << text;
    if (!path) {
      EXPECT_NE(path.error().Text().find("is not the base64 form of a path"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace nolvo::viewmodels
