// The database's time text comes from files that earlier releases (and other programs) wrote. Whatever the
// reader accepts must write to a text that reads back as the same instant.
#include <string_view>

#include "fuzz_input.h"
#include "persistence/db_time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = nolvo::persistence::ParseDbTime(text);
  if (t) {
    const std::string written = nolvo::persistence::FormatDbTime(*t);
    auto again = nolvo::persistence::ParseDbTime(written);
    NOLVO_FUZZ_CHECK(again.has_value() && *again == *t);
  }
  return 0;
}
