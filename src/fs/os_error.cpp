#include "fs/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace nolvo::fs {

std::string ErrnoText(int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string context = fmt::format("{} {}", op, path);
  if (errnum == ENOENT) return Error::Wrap(std::move(context), ErrNotExist);
  return Error::Wrap(std::move(context), Error(ErrnoText(errnum)));
}

}  // namespace nolvo::fs
