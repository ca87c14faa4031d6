/*
 * Maps each path to the identity stat() last gave for it, so a later lookup can tell the same file
 * from a new one under that name.
 */
#include "triggers/unmovable_files.h"

#include <sys/stat.h>

namespace nolvo::triggers {

bool UnmovableFiles::IdentityOf(const std::string& path, Identity& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = {st.st_dev, st.st_ino, static_cast<long>(st.st_ctim.tv_sec), static_cast<long>(st.st_ctim.tv_nsec)};
  return true;
}

void UnmovableFiles::Remember(const std::string& path) {
  Identity identity{};
  if (!IdentityOf(path, identity)) return;
  std::lock_guard lock(mu_);
  files_[path] = identity;
}

bool UnmovableFiles::Holds(const std::string& path) {
  std::lock_guard lock(mu_);
  const auto it = files_.find(path);
  if (it == files_.end()) return false;
  Identity now{};
  if (IdentityOf(path, now) && now == it->second) return true;
  // Also reached when stat() fails, so the entry of a vanished file is dropped too.
  files_.erase(it);
  return false;
}

}  // namespace nolvo::triggers
