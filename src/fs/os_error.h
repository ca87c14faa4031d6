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

// The system's error number behind a PathError, for callers that tell kinds of failure apart.
struct SystemError {
  int errnum;
};

// "op path: reason"; ENOENT wraps ErrNotExist. The error carries SystemError.
Error PathError(std::string_view op, std::string_view path, int errnum);

// The system's error number of a PathError along the cause chain; 0 when there is none.
int ErrnoOf(const Error& err);

// Whether the failure is a passing fault of the local file system rather than of what was written: no space
// left, quota exceeded, file too large for the file system, read-only file system, permission denied.
bool IsLocalWriteFault(const Error& err);

inline bool IsNotExist(const Error& err) { return Is(err, ErrNotExist); }

}  // namespace nolvo::fs
