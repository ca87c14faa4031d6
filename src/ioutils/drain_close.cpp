/*
 * Collects a stream's remaining content into one shared byte string: a null or in-memory stream is
 * answered at once, another is read in chunks until a read returns zero.
 */
#include "ioutils/drain_close.h"

#include <array>

namespace nolvo::ioutils {

Result<SharedBytes> DrainClose(const std::shared_ptr<ByteStream>& stream) {
  if (stream == nullptr) return std::make_shared<const std::string>();
  if (auto* memory = dynamic_cast<MemoryStream*>(stream.get())) return memory->Unread();

  std::string bytes;
  std::array<char, 64 * 1024> chunk;
  while (true) {
    auto n = stream->Read(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    bytes.append(chunk.data(), *n);
  }
  // A failed close discards the bytes already collected.
  if (auto closed = TryClose(stream); !closed) return Fail(closed.error());
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace nolvo::ioutils
