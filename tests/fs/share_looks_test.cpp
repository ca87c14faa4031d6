// What the agent sees of a file that grows on a share's server: a plain stat through the mount shows the size the
// share cached, and the fresh look, the PDF end check and an upload's stream must see the file as it is. On the
// project's test share (the kernel keeps the attributes 20 s) and on sshfs (sshfs keeps them itself).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>

#include "fs/fresh_look.h"
#include "fs/pdf_eof.h"
#include "ioutils/byte_stream.h"
#include "support/shares.h"
#include "support/test_support.h"

namespace nolvo::testing {
namespace {

off_t StatSize(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

std::string ReadStream(ioutils::ByteStream& stream) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    auto n = stream.Read(buffer);
    if (!n) return "<error: " + n.error().Text() + ">";
    if (*n == 0) return bytes;
    bytes.append(buffer, *n);
  }
}

TEST(ShareLooks, AFileGrownOnTheServerIsSeenWholeThoughTheMountCachesItsOldSize) {
  int ran = 0;
  for (const auto& [kind, mount] : Shares()) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const auto backing = dir / "server", mountPoint = dir / "share";
    std::filesystem::create_directories(backing);
    std::filesystem::create_directories(mountPoint);
    const MountedShare share = mount(backing, mountPoint, dir.path());
    if (!share.whyNot.empty()) {
      std::cout << "[ skipped  ] " << kind << ": " << share.whyNot << "\n";
      continue;
    }
    ++ran;
    const std::string head = "%PDF-1.4\n" + std::string(4000, 'x');
    const std::string whole = head + "\n%%EOF\n";
    WriteFile(backing / "scan.pdf", head);
    ASSERT_EQ(StatSize(mountPoint / "scan.pdf"), static_cast<off_t>(head.size()));
    std::ofstream(backing / "scan.pdf", std::ios::app) << "\n%%EOF\n";
    ASSERT_EQ(StatSize(mountPoint / "scan.pdf"), static_cast<off_t>(head.size())) << "the share shows the old size";

    auto look = fs::FreshLookThrough((mountPoint / "scan.pdf").string());
    ASSERT_TRUE(look.has_value()) << look.error().Text();
    EXPECT_EQ(look->size, static_cast<std::int64_t>(whole.size()));
    auto marker = fs::FileEOFMarkerValidator().IsEOFMarkerPresent((mountPoint / "scan.pdf").string());
    ASSERT_TRUE(marker.has_value());
    EXPECT_TRUE(*marker);
    auto stream = ioutils::FileStream::Open((mountPoint / "scan.pdf").string());
    ASSERT_TRUE(stream.has_value());
    EXPECT_TRUE(ReadStream(**stream) == whole);
  }
  if (ran == 0) GTEST_SKIP() << "no share could be mounted here";
}

}  // namespace
}  // namespace nolvo::testing
