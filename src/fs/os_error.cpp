/*
 * Turns errno values into errors that keep the raw number next to the readable text, so a failure
 * can be classified by its number instead of its wording.
 */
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
  // A missing file gets the shared sentinel as its cause, which is what IsNotExist matches; other
  // numbers get their own text as the cause.
  if (errnum == ENOENT) return Error::WrapWithPayload(std::move(context), ErrNotExist, SystemError{errnum});
  return Error::WrapWithPayload(std::move(context), Error(ErrnoText(errnum)), SystemError{errnum});
}

int ErrnoOf(const Error& err) {
  const SystemError* system = As<SystemError>(err);
  // 0 matches no case in IsLocalWriteFault, so an error without a system number counts as not
  // local.
  return system != nullptr ? system->errnum : 0;
}

bool IsLocalWriteFault(const Error& err) {
  switch (ErrnoOf(err)) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
    case EACCES:
    case EPERM: return true;
    default: return false;
  }
}

}  // namespace nolvo::fs
