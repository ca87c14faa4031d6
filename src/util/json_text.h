// Writing JSON text by hand on hot paths (log lines), where building a document tree would cost more than the
// line itself.
#pragma once

#include <string>
#include <string_view>

namespace nolvo {

// Appends `s` as a JSON string literal, quotes included. Invalid UTF-8 bytes become U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace nolvo
