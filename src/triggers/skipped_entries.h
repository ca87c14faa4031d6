// The entries of a watched folder that are not taken because they are not regular files: symbolic links (which
// would upload whatever they point to), FIFOs, sockets and devices (which would block the reader), and folders
// named like documents. Each is said once in the log, not at every discovery pass; an entry that is replaced by
// another of a different kind, or that comes back after it was a regular file, is said again. Used by the
// discovery loop of one trigger agent; any thread may call it.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "fs/regular_file.h"
#include "logging/logger.h"

namespace nolvo::triggers {

class SkippedEntries {
 public:
  // True when the entry at `path` is to be left alone: it is not a regular file, or it cannot be examined. False
  // for a regular file and for a missing entry, which the caller handles.
  bool Skip(const std::string& path, const logging::Logger& logger);

 private:
  struct Said {
    fs::EntryKind kind;
    ino_t inode;
    friend bool operator==(const Said&, const Said&) = default;
  };
  // Past this many entries the memory starts afresh, so a folder that fills with odd entries costs bounded memory
  // (and, at worst, one more line per entry).
  static constexpr std::size_t kMaxRemembered = 4096;

  std::mutex mu_;
  std::unordered_map<std::string, Said> said_;
};

}  // namespace nolvo::triggers
