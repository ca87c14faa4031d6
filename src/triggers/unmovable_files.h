// The files of one trigger agent that were handed to the service but could not be moved out of the watched
// folder (into "processing" after an upload, or into "failed" after a rejection). The discovery loop would
// otherwise find them again and again and upload them again every few seconds. A file is known by its identity
// (device, inode, change time): a file that is replaced, moved back in or rewritten under the same name is a new
// file and is picked up as usual. Kept in memory for the life of the agent; any thread may call it.
#pragma once

#include <sys/types.h>
#include <map>
#include <mutex>
#include <string>

namespace nolvo::triggers {

class UnmovableFiles {
 public:
  // Remembers the file now at `path` (nothing when it cannot be examined).
  void Remember(const std::string& path);
  // True when the file now at `path` is the one remembered; forgets a path whose file has changed.
  bool Holds(const std::string& path);

 private:
  struct Identity {
    dev_t device;
    ino_t inode;
    long ctimeSeconds;
    long ctimeNanos;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  static bool IdentityOf(const std::string& path, Identity& out);

  std::mutex mu_;
  std::map<std::string, Identity> files_;
};

}  // namespace nolvo::triggers
