/*
 * Decides whether a folder entry is passed over, and remembers kind and inode per path so that an
 * unchanged entry is logged once.
 */
#include "triggers/skipped_entries.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "fs/os_error.h"

namespace nolvo::triggers {

using logging::F;

bool SkippedEntries::Skip(const std::string& path, const logging::Logger& logger) {
  struct stat st {};
  Said now{fs::EntryKind::Other, 0};
  std::optional<Error> failure;
  // lstat examines a link itself; stat would report its target and let a link to a regular file
  // through.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      std::lock_guard lock(mu_);
      said_.erase(path);
      return false;
    }
    now = {fs::KindOfMode(st.st_mode), st.st_ino};
  } else if (errno == ENOENT) {
    return false;
  } else {
    // `now` keeps Other and inode 0 here, so repeated failures on one path compare equal and are
    // logged once.
    failure = fs::PathError("lstat", path, errno);
  }

  {
    std::lock_guard lock(mu_);
    const auto it = said_.find(path);
    if (it != said_.end() && it->second == now) return true;
    if (said_.size() >= kMaxRemembered) said_.clear();
    // Stored before logging, which then runs without the lock.
    said_[path] = now;
  }
  if (failure) {
    logger.Error(fmt::format("Skipping '{}': it cannot be examined", path), {F("file", path), F("error", *failure)});
  } else {
    logger.Warn(fmt::format("Skipping '{}': it is {}, and only regular files are taken from a trigger folder "
                            "(links are not followed)",
                            path, fs::Describe(now.kind)),
                {F("file", path)});
  }
  return true;
}

}  // namespace nolvo::triggers
