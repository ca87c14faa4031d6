#include "assets/embedded_files.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace nolvo::assets {
namespace {

TEST(EmbeddedFiles, IndexPageAndTheFilesItLoadsAreEmbeddedWithTheirTypes) {
  const EmbeddedFile* index = FindEmbeddedFile("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<title>Nolvo File-System Agent</title>"), std::string_view::npos);

  // The page names its bundle by a hashed file name; that exact file must be served as a script, and its style
  // sheet as CSS, or the window shows a blank page.
  const std::string page(index->bytes);
  std::smatch script;
  ASSERT_TRUE(std::regex_search(page, script, std::regex(R"re(<script[^>]*src="(/assets/[^"]+\.js)")re")));
  const EmbeddedFile* bundle = FindEmbeddedFile(script[1].str());
  ASSERT_NE(bundle, nullptr) << script[1];
  EXPECT_EQ(bundle->contentType, "text/javascript; charset=utf-8");
  EXPECT_GT(bundle->bytes.size(), 1000u);

  std::smatch style;
  ASSERT_TRUE(std::regex_search(page, style, std::regex(R"re(<link[^>]*href="(/assets/[^"]+\.css)")re")));
  const EmbeddedFile* sheet = FindEmbeddedFile(style[1].str());
  ASSERT_NE(sheet, nullptr) << style[1];
  EXPECT_EQ(sheet->contentType, "text/css; charset=utf-8");
}

TEST(EmbeddedFiles, ShipsLogoIconAndFontsAndNothingFromOutside) {
  for (const auto& [path, type] :
       {std::pair{"/favicon.ico", "image/x-icon"}, std::pair{"/nolvo-logo-lines.svg", "image/svg+xml"}}) {
    const EmbeddedFile* file = FindEmbeddedFile(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->contentType, type);
    EXPECT_FALSE(file->bytes.empty());
  }
  int fonts = 0;
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    if (file.contentType == "font/woff2") ++fonts;
    // The interface must make no request of its own to another host (no CDN, no font host).
    if (file.contentType.starts_with("text/")) {
      EXPECT_EQ(file.bytes.find("fonts.googleapis"), std::string_view::npos) << file.path;
      EXPECT_EQ(file.bytes.find("cdnjs"), std::string_view::npos) << file.path;
    }
  }
  EXPECT_GE(fonts, 3) << "the web font and the icon fonts are embedded as woff2";
}

TEST(EmbeddedFiles, FindsOnlyExactPaths) {
  EXPECT_EQ(FindEmbeddedFile("/"), nullptr);
  EXPECT_EQ(FindEmbeddedFile(""), nullptr);
  EXPECT_EQ(FindEmbeddedFile("index.html"), nullptr);
  EXPECT_EQ(FindEmbeddedFile("/index.html/"), nullptr);
  EXPECT_EQ(FindEmbeddedFile("/INDEX.HTML"), nullptr);
  EXPECT_EQ(FindEmbeddedFile("/../index.html"), nullptr);
  // The table is sorted, which the search relies on; every entry is found by its own path.
  const auto files = EmbeddedFiles();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(files[i - 1].path, files[i].path);
    }
    EXPECT_EQ(FindEmbeddedFile(files[i].path), &files[i]);
  }
}

TEST(EmbeddedFiles, ContentTypeFollowsTheExtension) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  for (const Case& c : {
           Case{"/index.html", "text/html; charset=utf-8"},
           Case{"/assets/index-1a2b.js", "text/javascript; charset=utf-8"},
           Case{"/assets/index-1a2b.css", "text/css; charset=utf-8"},
           Case{"/nolvo-logo-lines.svg", "image/svg+xml"},
           Case{"/assets/fa-solid-900-x.woff2", "font/woff2"},
           Case{"/favicon.ico", "image/x-icon"},
           Case{"/logo.PNG", "image/png"},
           Case{"/manifest.json", "application/json"},
           Case{"/assets/font.woff", "font/woff"},
           Case{"/README", "application/octet-stream"},
           Case{"/dir.d/README", "application/octet-stream"},
           Case{"/archive.tar.gz", "application/octet-stream"},
       }) {
    EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace nolvo::assets
