/*
 * Decides whether a file is ready for upload: its size and modification time must stay the same
 * for the settle time, and a ".pdf" must also have its end marker. A file still being watched has
 * an entry in `looks_`; once settled, what was seen of it moves to `seen_`, where TakeSeen
 * collects it. LookAgain sends a file back to the start. Both maps are guarded by `mu_`, which is
 * taken only after the file system has been asked.
 */
#include "triggers/readiness.h"

#include <sys/stat.h>

#include "fs/file_info.h"
#include "fs/file_system_kind.h"
#include "fs/fresh_look.h"

namespace nolvo::triggers {

std::optional<ioutils::FileStream::Seen> FileReadiness::LookAt(const std::string& path) {
  auto kind = fs::FileSystemKindOf(path);
  if (!kind || kind->cachesAttributes) {
    // A file that cannot be opened (no permission to read it) is looked at as before and goes on to its upload,
    // whose open fails and says why; what it saw could only be older, and the upload compares it with its own
    // fresh look.
    if (auto look = fs::FreshLookThrough(path)) return ioutils::FileStream::Seen{look->size, look->mtimeNs};
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return ioutils::FileStream::Seen{static_cast<std::int64_t>(st.st_size), mtime};
}

Result<FileReadiness::Verdict> FileReadiness::Check(const std::string& path) {
  // With a settle time set, success drops the look, so a PDF found without its marker settles
  // afresh at the next Check.
  if (!HasSettled(path)) return Verdict::Changing;
  if (fs::LowerExt(path) == ".pdf") {
    auto present = eofValidator_.IsEOFMarkerPresent(path);
    if (!present) return Fail(present.error());
    if (!*present) return Verdict::NoEndMarker;
  }
  return Verdict::Ready;
}

bool FileReadiness::HasSettled(const std::string& path) {
  if (settle_ <= std::chrono::nanoseconds::zero()) return true;
  const auto seen = LookAt(path);
  if (!seen) return false;
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  // An existing entry keeps its `since`. With a settle time of 10 s, a file first seen at 0 s and
  // found changed at 6 s settles at 16 s, not 10 s.
  auto [it, first] = looks_.try_emplace(path, Look{seen->size, seen->mtimeNs, now});
  if (first) return false;
  Look& look = it->second;
  if (look.size != seen->size || look.mtimeNanos != seen->mtimeNs) {
    look = Look{seen->size, seen->mtimeNs, now, look.settleAgain};
    return false;
  }
  if (now - look.since < settle_) return false;
  looks_.erase(it);  // recorded now; a file of this name that comes later is looked at afresh
  seen_[path] = *seen;
  return true;
}

std::optional<ioutils::FileStream::Seen> FileReadiness::TakeSeen(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(path);
  if (it == seen_.end()) return std::nullopt;
  auto seen = it->second;
  seen_.erase(it);
  return seen;
}

void FileReadiness::LookAgain(const std::string& path) {
  const auto seen = LookAt(path);
  const auto now = clock_.Steady();
  std::lock_guard lock(mu_);
  seen_.erase(path);
  // A failed look leaves an entry too, so MustSettleAgain holds for that file as well.
  looks_[path] = seen ? Look{seen->size, seen->mtimeNs, now, true} : Look{.since = now, .settleAgain = true};
}

bool FileReadiness::MustSettleAgain(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = looks_.find(path);
  return it != looks_.end() && it->second.settleAgain;
}

std::optional<std::chrono::steady_clock::time_point> FileReadiness::NextLookDueAfter(
    std::chrono::steady_clock::time_point now) const {
  if (settle_ <= std::chrono::nanoseconds::zero()) return std::nullopt;
  std::lock_guard lock(mu_);
  std::optional<std::chrono::steady_clock::time_point> due;
  for (const auto& [path, look] : looks_) {
    const auto at = look.since + settle_;
    // Times already past are skipped: with 10 s to settle, looks since 0 s and 7 s, and `now` at
    // 12 s, the answer is 17 s.
    if (at > now && (!due || at < *due)) due = at;
  }
  return due;
}

// Paths outside the listing's prefix are dropped too, so one instance can't keep entries for two
// separate folders.
void FileReadiness::ForgetUnlisted(const fs::FolderListing& listing) {
  auto unlisted = [&](const std::string& path) {
    return !path.starts_with(listing.Prefix()) ||
           !listing.Contains(std::string_view(path).substr(listing.Prefix().size()));
  };
  std::lock_guard lock(mu_);
  std::erase_if(looks_, [&](const auto& entry) { return unlisted(entry.first); });
  std::erase_if(seen_, [&](const auto& entry) { return unlisted(entry.first); });
}

}  // namespace nolvo::triggers
