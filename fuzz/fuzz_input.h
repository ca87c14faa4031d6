// Splits one fuzzer input into several text arguments: the parts are separated by a 0xFF byte, which no
// argument needs to contain for the targets' purposes (and UTF-8 never contains).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nolvo::fuzz {

inline std::vector<std::string> SplitInput(const std::uint8_t* data, std::size_t size, std::size_t parts) {
  std::vector<std::string> out(parts);
  std::size_t part = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFF && part + 1 < parts) {
      ++part;
      continue;
    }
    out[part].push_back(static_cast<char>(data[i]));
  }
  return out;
}

// Ends the run with a report when a property does not hold (libFuzzer saves the input).
#define NOLVO_FUZZ_CHECK(cond)                                                         \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      __builtin_printf("property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__);   \
      __builtin_trap();                                                                \
    }                                                                                  \
  } while (0)

}  // namespace nolvo::fuzz
