// The entity id reader takes ids from the service's answers and from the configuration files. Whatever it
// accepts must write back to a text it reads as the same id.
#include <string_view>

#include "domain/entity_id.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = nolvo::domain::NewEntityIdFrom(text);
  if (id) {
    auto again = nolvo::domain::NewEntityIdFrom(id->String());
    NOLVO_FUZZ_CHECK(again.has_value() && *again == *id);
  }
  (void)nolvo::domain::ParseUuid(text);
  return 0;
}
