// The tags header carries a file's path and name, which may hold any bytes, to the service. The header value
// must stay one header: nothing that ends a header line or the header block, and nothing outside visible ASCII.
#include "client/tags_header.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = nolvo::fuzz::SplitInput(data, size, 2);
  const auto header = nolvo::client::createTagsHeader(nolvo::client::FileTags(
      parts[0], parts[1], nolvo::Time::FromUnix(1'700'000'000, 0, 0), nolvo::Time::FromUnix(1'700'000'001, 0, 0)));
  for (unsigned char c : header) NOLVO_FUZZ_CHECK(c > 0x20 && c < 0x7f);
  return 0;
}
