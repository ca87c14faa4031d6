// The exact bytes of a path for the interface, beside the readable text that JSON can carry. Linux names need
// not be UTF-8, and the text of such a name has U+FFFD where its bytes were: sent back, it names no file. The
// interface hands these bytes back instead to name the file it was shown.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace nolvo::viewmodels {

// The standard base64 form (with padding) of the path's bytes, or the empty text when the path is well-formed
// UTF-8 and its JSON text already names it exactly.
std::string PathBytesFor(std::string_view path);

// The path back from its base64 form. Refuses any other text (other characters, a bad length, set unused bits):
// a path that is not exactly what the interface was given must not match another file.
Result<std::string> PathFromBytes(std::string_view base64);

}  // namespace nolvo::viewmodels
