#include "triggers/trigger_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "fs/directory.h"
#include "fs/move_file.h"
#include "fs/os_error.h"
#include "util/path.h"

namespace nolvo::triggers {

std::string FolderJobGroup(std::string_view folder) {
  std::string normal = std::filesystem::path(folder).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return "folder " + normal;
}

std::string_view SubfolderName(Place place) {
  switch (place) {
    case Place::Top: return "";
    case Place::Processing: return "processing";
    case Place::Completed: return "completed";
    case Place::Failed: return "failed";
    case Place::Canceled: return "canceled";
    case Place::TimedOut: return "timed-out";
  }
  return "";
}

TriggerFolder TriggerFolder::Holding(std::string_view filePath) {
  const std::string cleaned = CleanPath(filePath);
  const auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return TriggerFolder(".");
  if (slash == 0) return TriggerFolder("/");
  return TriggerFolder(cleaned.substr(0, slash));
}

namespace {

bool IsSubfolderName(std::string_view name) {
  for (Place place : {Place::Processing, Place::Completed, Place::Failed, Place::Canceled, Place::TimedOut}) {
    if (name == SubfolderName(place)) return true;
  }
  return false;
}

// Whether an entry of that path exists; an entry that cannot be looked for (no permission, ...) is an error, not
// a free name.
Result<bool> Taken(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(fs::PathError("lstat", path, errno));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;  // an entry that cannot be examined is not free
}

constexpr std::size_t kMaxNameBytes = 255;

// The longest start of `text` of at most `bytes` bytes that does not split a UTF-8 character.
std::string_view CutAtCharacter(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  // A continuation byte (10xxxxxx) belongs to the character before it.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// "stem (n).ext", its stem shortened so that the whole fits in a file name.
std::string NumberedName(std::string_view stem, std::string_view ext, unsigned n) {
  const std::string number = fmt::format(" ({})", n);
  if (ext.size() + number.size() >= kMaxNameBytes) {
    // An extension that leaves no room for a stem is no extension to keep: the name's end is cut instead.
    const std::string whole = std::string(stem) + std::string(ext);
    return std::string(CutAtCharacter(whole, kMaxNameBytes - number.size())) + number;
  }
  return fmt::format("{}{}{}", CutAtCharacter(stem, kMaxNameBytes - number.size() - ext.size()), number, ext);
}

// Renames without replacing: fails with EEXIST when `to` exists. File systems without the no-replace flag get
// a hard link (which cannot replace either) and the unlink of the old name.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Moves `source` into `dir` under its own name or the next free one; returns the new path.
Result<std::string> MoveInto(const std::string& source, const std::string& dir) {
  const std::string name = BaseName(source);
  // Another mover may take the free name between the look and the rename; the next look finds another.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto free = TriggerFolder::FreeName(dir, name);
    if (!free) return Fail(free.error());
    const std::string target = JoinPath(dir, *free);
    const int err = RenameNoReplace(source, target);
    if (err == 0) return target;
    if (err == EEXIST) continue;
    if (err != EXDEV) return Fail(fs::PathError("rename", source, err));
    if (auto copied = fs::MoveFile(source, target); !copied) return Fail(copied.error());
    return target;
  }
  return Fail("no free name for {} in {}", name, dir);
}

}  // namespace

TriggerFolder TriggerFolder::Owning(std::string_view recordedPath) {
  const TriggerFolder holding = Holding(recordedPath);
  if (IsSubfolderName(BaseName(holding.Root()))) return Holding(holding.Root());
  return holding;
}

Result<std::string> TriggerFolder::FreeName(const std::string& dir, std::string_view name) {
  auto taken = Taken(JoinPath(dir, name));
  if (!taken) return Fail(taken.error());
  if (!*taken) return std::string(name);
  // The extension is what follows the last dot, unless the dot opens the name (".profile" has none).
  const auto dot = name.rfind('.');
  const bool hasExt = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = hasExt ? name.substr(0, dot) : name;
  const std::string_view ext = hasExt ? name.substr(dot) : std::string_view();
  for (unsigned n = 2; n <= kMaxNameNumber; ++n) {
    std::string candidate = NumberedName(stem, ext, n);
    taken = Taken(JoinPath(dir, candidate));
    if (!taken) return Fail(taken.error());
    if (!*taken) return candidate;
  }
  return Fail("no free name for '{}' in '{}': '{}' and {} numbered names are taken", name, dir, name,
              kMaxNameNumber - 1);
}

bool TriggerFolder::Present() const {
  struct stat st {};
  return ::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string TriggerFolder::PathOf(Place place) const {
  return place == Place::Top ? root_ : JoinPath(root_, SubfolderName(place));
}

std::string TriggerFolder::PathOf(Place place, std::string_view name) const { return JoinPath(PathOf(place), name); }

Result<bool> TriggerFolder::CreateSubfolders(const logging::Logger& logger, std::string_view trigger) const {
  bool created = false;
  for (Place place : {Place::Processing, Place::TimedOut, Place::Failed, Place::Canceled, Place::Completed}) {
    const std::string path = PathOf(place);
    auto exists = fs::DirectoryOrFileExists(path);
    if (!exists) return Fail(exists.error());
    if (*exists) continue;
    logger.Debug(fmt::format("Creating trigger subfolder '{}'", path), {logging::F("trigger", trigger)});
    if (::mkdir(path.c_str(), 0755) != 0) {
      // Another agent starting on the same folder made it since the look: the subfolder is there, as wanted.
      if (errno == EEXIST) continue;
      return Fail(fs::PathError("mkdir", path, errno));
    }
    created = true;
  }
  return created;
}

Result<std::string> TriggerFolder::Move(std::string_view name, Place from, Place to) const {
  return MoveFile(PathOf(from, name), to);
}

Result<std::string> TriggerFolder::MoveFile(const std::string& source, Place to) const {
  const std::string target = PathOf(to);
  if (auto made = fs::CreateDir(target, 0755); !made) return Fail(made.error());
  return MoveInto(source, target);
}

Result<std::string> TriggerFolder::Adopt(const std::string& recordedPath, Place to) const {
  const std::string target = PathOf(to);
  auto exists = fs::DirectoryOrFileExists(target);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Fail(fs::PathError("rename", recordedPath, ENOENT));
  return MoveInto(recordedPath, target);
}

bool TriggerFolder::Holds(std::string_view path) const {
  const std::string root = CleanPath(root_);
  const std::string holding = CleanPath(Holding(path).Root());
  if (holding == root) return true;
  return IsSubfolderName(BaseName(holding)) && CleanPath(Holding(holding).Root()) == root;
}

std::string TriggerFolder::Find(const domain::FileTaskState& record) const {
  if (Exists(record.File)) return record.File;
  if (CleanPath(Holding(record.File).Root()) != CleanPath(root_)) return record.File;
  // An older version kept the path at the top while it moved the file along.
  const TaskStage stage = StageOf(record.TaskState);
  if (stage == TaskStage::InProgress) return PathOf(Place::Processing, BaseName(record.File));
  if (const auto outcome = OutcomePlace(stage)) return PathOf(*outcome, BaseName(record.File));
  return record.File;
}

Result<std::string> TriggerFolder::SendBack(const domain::FileTaskState& record,
                                            const std::function<Status(const std::string&)>& clearRecord) const {
  const std::string current = Find(record);
  std::string atTop = current;
  if (CleanPath(Holding(current).Root()) != CleanPath(root_)) {
    auto moved = MoveInto(current, root_);
    if (!moved) return moved;
    atTop = std::move(*moved);
  }
  if (auto cleared = clearRecord(record.File); !cleared) return Fail(cleared.error());
  return atTop;
}

}  // namespace nolvo::triggers
