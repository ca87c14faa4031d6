#include "triggers/placement.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/path.h"

namespace nolvo::triggers {

namespace {

// Whether an entry of that path is there (one that cannot be examined counts as there).
bool EntryThere(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Whether the entry at `path` is there and lies directly in the folder of `place`.
bool LiesIn(const TriggerFolder& folder, const std::string& path, Place place) {
  return CleanPath(TriggerFolder::Holding(path).Root()) == CleanPath(folder.PathOf(place)) && EntryThere(path);
}

}  // namespace

std::optional<Place> PlaceFor(std::string_view state, FilingRule rule) {
  const TaskStage stage = StageOf(state);
  if (rule == FilingRule::OlderLayout) return RecordedPlace(stage);
  if (stage == TaskStage::InProgress) return Place::Processing;
  if (const auto outcome = OutcomePlace(stage)) return outcome;
  return Place::Top;
}

Placement Placement::Of(const TriggerFolder& folder, const domain::FileTaskState& record, std::string_view state,
                        FilingRule rule) {
  std::string found = folder.Find(record);
  if (found != record.File && !EntryThere(found)) found = record.File;
  return At(folder, std::move(found), state, rule);
}

Placement Placement::At(const TriggerFolder& folder, std::string path, std::string_view state, FilingRule rule) {
  std::optional<Place> to = PlaceFor(state, rule);
  if (to && LiesIn(folder, path, *to)) to.reset();
  return Placement(folder, std::move(path), to, rule);
}

Result<std::optional<std::string>> Placement::Bring() const {
  if (!to_) return std::nullopt;
  auto moved = rule_ == FilingRule::OlderLayout ? folder_.Adopt(from_, *to_) : folder_.MoveFile(from_, *to_);
  if (!moved) return Fail(moved.error());
  return std::optional<std::string>(std::move(*moved));
}

}  // namespace nolvo::triggers
