// Errors of file-system calls in the form the C library reports them ("open /x: No such file or directory"),
// with a fixed identity for a missing file so that callers can tell "it is gone" from other failures.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace nolvo::fs {

inline const Error ErrNotExist = Error::Sentinel("no such file or directory");

// The system's reason in lower case ("permission denied").
std::string ErrnoText(int errnum);

// "op path: reason"; ENOENT wraps ErrNotExist.
Error PathError(std::string_view op, std::string_view path, int errnum);

inline bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }

}  // namespace nolvo::fs
