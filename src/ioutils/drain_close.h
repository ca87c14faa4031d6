// Reading a body to its end and releasing it, so that a connection can be reused and a file is not left open.
#pragma once

#include <memory>
#include <type_traits>

#include "ioutils/byte_stream.h"
#include "util/error.h"

namespace nolvo::ioutils {

// Reads `stream` to its end and then closes it (TryClose). An in-memory stream is used directly, without being
// read or consumed; no stream at all yields empty bytes. On a read error the stream is left open.
Result<SharedBytes> DrainClose(const std::shared_ptr<ByteStream>& stream);

namespace detail {
template <typename T>
Status CloseOne(const T& value) {
  if constexpr (requires { value->Close(); }) {
    if (value == nullptr) return Ok();
    return value->Close();
  } else if constexpr (requires { value.Close(); }) {
    return const_cast<T&>(value).Close();
  } else {
    return Ok();  // not closable
  }
}
}  // namespace detail

// Closes every given value that can be closed (pointers to streams; null ones are skipped), in order, and stops
// at the first failing close, returning its error.
template <typename... Values>
Status TryClose(const Values&... values) {
  Status result = Ok();
  ((result = detail::CloseOne(values)) && ...);
  return result;
}

}  // namespace nolvo::ioutils
