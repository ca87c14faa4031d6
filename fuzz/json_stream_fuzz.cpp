// The streaming JSON reader against nlohmann's reader of the whole document: the same bytes, cut into pieces at
// the places the first byte picks, must be accepted or refused alike. A difference aborts.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/json_stream_reader.h"

namespace {

class Ignored final : public nolvo::net::JsonEvents {
 public:
  bool Null() override { return true; }
  bool Boolean(bool) override { return true; }
  bool Number() override { return true; }
  bool String(std::string_view) override { return true; }
  bool Key(std::string_view) override { return true; }
  bool StartObject() override { return true; }
  bool EndObject() override { return true; }
  bool StartArray() override { return true; }
  bool EndArray() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 16;  // a piece of 1 to 16 bytes
  const std::string_view document(reinterpret_cast<const char*>(data) + 1, size - 1);
  Ignored events;
  nolvo::net::JsonStreamReader reader(events);
  bool accepted = true;
  for (std::size_t at = 0; at < document.size(); at += step) accepted = reader.Feed(document.substr(at, step)) && accepted;
  accepted = reader.Finish() && accepted;
  if (accepted != nlohmann::json::accept(document)) std::abort();
  return 0;
}
