// Entries of a watched folder are whatever someone put there: a symbolic link to a private file, a FIFO that
// blocks whoever opens it, a socket, a device, a folder named like a document. Only regular files are taken. The
// look at an entry never follows a link, and the file is opened without following a link and without waiting on
// a FIFO or device, then checked on the open descriptor, so that an entry swapped between the look and the open
// is refused too. Any thread may call these.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace nolvo::fs {

enum class EntryKind { Missing, Regular, Folder, SymbolicLink, Fifo, Socket, Device, Other };

// Carried by the refusal of an entry that is not a regular file: what it is.
struct NotRegularFile {
  EntryKind kind;
};
inline bool IsNotRegularFile(const Error& err) { return As<NotRegularFile>(err) != nullptr; }

// What an entry of that file mode (st_mode) is.
EntryKind KindOfMode(mode_t mode);

// What the entry at `path` is, the last element not followed; Missing when there is none.
Result<EntryKind> KindOf(const std::string& path);

// "a symbolic link", "a FIFO", "a folder", ... for a log line.
std::string_view Describe(EntryKind kind);

// Opens the regular file at `path` for reading (close-on-exec) and returns its descriptor, which the caller
// closes. A symbolic link, FIFO, socket, device or folder is refused with an error that carries NotRegularFile
// and says what the entry is ("open /in/a.pdf: not a regular file (a FIFO)"); a missing file gives an error for
// which IsNotExist holds.
Result<int> OpenRegularFile(const std::string& path);

}  // namespace nolvo::fs
