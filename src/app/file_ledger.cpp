#include "app/file_ledger.h"

#include <algorithm>

namespace nolvo::app {

FileLedger::FileLedger(persistence::FileTaskStateStore& fileTaskStates, persistence::EventsStore& events,
                       FileLedgerOptions options)
    : fileTaskStates_(fileTaskStates), events_(events), options_(std::move(options)) {}

FileLedger::~FileLedger() { look_.Cancel(); }

void FileLedger::StartLooking(Scheduler& scheduler, const Context& ctx) {
  look_ = scheduler.Every(ctx, options_.otherWritesLook, [this](const Context&) { LookForOtherWrites(); },
                          {.firstAfter = options_.otherWritesLook});
}

void FileLedger::LookForOtherWrites() {
  {
    // With no creator to wake and no paths read, nothing here depends on the database's state: the look's lock
    // and read are spared. A version seen long ago then counts as moved, which only reads the paths again.
    std::lock_guard wakesLock(wakesMu_);
    std::lock_guard lock(mu_);
    const bool anyRead = std::any_of(pending_.begin(), pending_.end(), [](const auto& p) { return p.second.read; });
    if (wakes_.empty() && !anyRead) return;
  }
  auto version = fileTaskStates_.ReadDatabaseVersion();
  {
    std::lock_guard lock(mu_);
    // A version that cannot be read counts as moved: each creator then reads its trigger's records again.
    const std::optional<persistence::DatabaseVersion> now =
        version ? std::optional<persistence::DatabaseVersion>(*version) : std::nullopt;
    if (now && now == seen_) return;
    seen_ = now;
  }
  mayHaveBecomePending();
}

Result<domain::FileTaskState> FileLedger::Find(const std::string& file) { return fileTaskStates_.Get(file); }

Status FileLedger::withPending(const domain::TriggerId& triggerId,
                               const std::function<void(const SortedPaths& paths, PendingPaths* entry)>& use) {
  std::unique_lock lock(mu_);
  PendingPaths& entry = pending_[triggerId.TriggerId];
  if (!entry.read) {
    const std::uint64_t effectsBefore = entry.effects;
    lock.unlock();
    // In byte order, as the paths are kept.
    SortedPaths read;
    auto done = fileTaskStates_.ForEachPendingFile(triggerId, [&](std::string_view file) { read.Append(file); });
    if (!done) return done;
    if (options_.readPending) options_.readPending(triggerId);
    lock.lock();
    // `entry` stays valid: entries are never erased.
    if (!entry.read && entry.effects != effectsBefore) {
      // A write reached the trigger while the store was read: what was read holds as of the read and is given as
      // it is; the next reader reads again.
      use(read, nullptr);
      return Ok();
    }
    if (!entry.read) {
      entry.paths = std::move(read);
      entry.read = true;
      ++entry.changes;
    }
  }
  use(entry.paths, &entry);
  return Ok();
}

Status FileLedger::ForEachPending(const domain::TriggerId& triggerId,
                                  const std::function<void(std::string_view)>& visit) {
  return withPending(triggerId, [&](const SortedPaths& paths, PendingPaths*) {
    for (std::size_t i = 0; i < paths.Size(); ++i) visit(paths.At(i));
  });
}

Status FileLedger::MarkPending(const domain::TriggerId& triggerId, const fs::FolderListing& listing,
                               std::vector<bool>& pending) {
  return withPending(triggerId, [&](const SortedPaths& paths, PendingPaths* entry) {
    pending.assign(listing.Size(), false);
    if (entry && entry->matchedAt == entry->changes && entry->matched.Prefix() == listing.Prefix()) {
      // Nothing changed since the last listing was matched: a file listed then is pending exactly when it was
      // then. A file not listed then is taken as not pending, which only means that discovery looks it up.
      // A folder that did not change lists its entries in the same order, so most names are found in place.
      const fs::FolderListing& then = entry->matched;
      const std::size_t same = std::min(listing.Size(), then.Size());
      for (std::size_t i = 0; i < listing.Size(); ++i) {
        if (i < same && listing.Name(i) == then.Name(i)) {
          pending[i] = entry->matchedPending[i];  // entries of one name share its state
          continue;
        }
        then.ForEachNamed(listing.Name(i), [&](std::size_t j) {
          if (entry->matchedPending[j]) pending[i] = true;
        });
      }
      return;
    }
    // The paths are matched with the listing by name, without building a path per file.
    const std::string& prefix = listing.Prefix();
    for (std::size_t p = 0; p < paths.Size(); ++p) {
      const std::string_view path = paths.At(p);
      if (!path.starts_with(prefix)) continue;
      listing.ForEachNamed(path.substr(prefix.size()), [&](std::size_t i) { pending[i] = true; });
    }
    if (!entry) return;
    entry->matchedAt = entry->changes;
    entry->matched = listing;
    entry->matchedPending = pending;
  });
}

void FileLedger::RecordPending(std::span<const std::string> files, const domain::TriggerId& triggerId,
                               const triggers::Written& written) {
  std::vector<std::string> recorded;
  writeJointly(
      files.size(), files.size() > 1,
      [&] {
        const std::vector<std::string_view> paths(files.begin(), files.end());
        return fileTaskStates_.AddPendingFiles(paths, triggerId);
      },
      [&](std::size_t i) { return fileTaskStates_.AddPending(files[i], triggerId); },
      [&](std::size_t i, const Status& added) {
        if (added) recorded.push_back(files[i]);
        written(i, added);
      });
  if (recorded.empty()) return;
  becamePending(recorded, triggerId);
  wake(triggerId.TriggerId);
}

std::shared_ptr<void> FileLedger::WakeWhenPending(const domain::TriggerId& triggerId, std::function<void()> wake) {
  std::lock_guard lock(wakesMu_);
  const std::uint64_t id = nextWake_++;
  wakes_.emplace(id, std::pair{triggerId.TriggerId, std::move(wake)});
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard lock(wakesMu_);
    wakes_.erase(id);
  });
}

triggers::StartRecorded FileLedger::RecordStart(const std::string& file, const domain::EntityId& taskId,
                                                std::string_view movedTo, const domain::Event& event) {
  // The running state and its event go to the store in one write when it can take them together: one commit
  // instead of two, and no instant at which the one is stored without the other.
  triggers::StartRecorded recorded;
  writeJointly(
      1, true, [&] { return fileTaskStates_.SetRunningStateWithEvent(file, taskId, movedTo, events_, event); },
      [&](std::size_t) {
        recorded.running = fileTaskStates_.SetRunningState(file, taskId, movedTo);
        if (recorded.running) recorded.event = events_.Add(event);
        return recorded.running;
      },
      [](std::size_t, const Status&) {});
  // A record that was replaced under `movedTo` is gone too.
  if (recorded.running) leftPending({file, movedTo});
  return recorded;
}

Status FileLedger::RecordState(const domain::StateChange& change) {
  auto set = fileTaskStates_.SetState(change.file, change.state, change.clientAction, change.movedTo);
  if (!set) return set;
  leftPending({change.file, change.movedTo});
  // The service's own state "pending" makes the record pending again, under a trigger the change does not name.
  if (domain::IsPendingTaskState(change.state)) mayHaveBecomePending();
  return set;
}

Status FileLedger::Forget(const std::string& file) {
  auto deleted = fileTaskStates_.Delete(file);
  if (deleted) leftPending({file});
  return deleted;
}

Result<std::vector<domain::FileTaskState>> FileLedger::InProgress() { return fileTaskStates_.GetAllInProgress(); }

void FileLedger::RecordStates(std::span<const domain::StateChange> changes, const triggers::Written& written) {
  bool together = false;
  writeJointly(
      changes.size(), changes.size() > 1,
      [&] {
        auto set = fileTaskStates_.SetStates(changes);
        together = set.has_value();
        return set;
      },
      [&](std::size_t i) { return RecordState(changes[i]); }, written);
  if (!together) return;  // each stored change applied its own effect
  bool pending = false;
  for (const domain::StateChange& change : changes) {
    leftPending({change.file, change.movedTo});
    pending = pending || domain::IsPendingTaskState(change.state);
  }
  if (pending) mayHaveBecomePending();
}

void FileLedger::writeJointly(std::size_t items, bool tryTogether, const std::function<Status()>& together,
                              const std::function<Status(std::size_t)>& alone, const triggers::Written& written) {
  if (items == 0) return;
  if (tryTogether && together()) {
    for (std::size_t i = 0; i < items; ++i) written(i, Ok());
    return;
  }
  // Nothing of a failed joint write was stored, so each item is written again by itself.
  for (std::size_t i = 0; i < items; ++i) written(i, alone(i));
}

void FileLedger::becamePending(std::span<const std::string> files, const domain::TriggerId& triggerId) {
  const std::vector<std::string_view> added(files.begin(), files.end());
  std::lock_guard lock(mu_);
  for (auto& [trigger, entry] : pending_) {
    if (!entry.read) {
      ++entry.effects;  // a read under way is not kept
      continue;
    }
    // A known file is recorded anew under this trigger, whatever it was before.
    if (trigger != triggerId.TriggerId) {
      eraseFrom(entry, added);
      continue;
    }
    for (const std::string_view file : added) {
      if (entry.paths.Insert(file)) ++entry.changes;
    }
  }
  // A trigger not asked about yet has its paths read, with this write in them, at its first need.
}

void FileLedger::leftPending(std::initializer_list<std::string_view> files) {
  std::vector<std::string_view> gone;
  for (const std::string_view file : files) {
    if (!file.empty()) gone.push_back(file);
  }
  std::lock_guard lock(mu_);
  for (auto& [trigger, entry] : pending_) {
    if (!entry.read) {
      ++entry.effects;  // a read under way is not kept
      continue;
    }
    eraseFrom(entry, gone);
  }
}

void FileLedger::eraseFrom(PendingPaths& entry, std::span<const std::string_view> gone) {
  for (const std::string_view file : gone) {
    if (entry.paths.Erase(file)) ++entry.changes;
  }
}

void FileLedger::SortedPaths::Append(std::string_view path) {
  spans_.emplace_back(static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(path.size()));
  bytes_.append(path);
}

std::size_t FileLedger::SortedPaths::find(std::string_view path) const {
  std::size_t low = 0, high = spans_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (At(mid) < path) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

bool FileLedger::SortedPaths::Insert(std::string_view path) {
  const std::size_t at = find(path);
  if (at < spans_.size() && At(at) == path) return false;
  spans_.insert(spans_.begin() + static_cast<std::ptrdiff_t>(at),
                {static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(path.size())});
  bytes_.append(path);
  return true;
}

bool FileLedger::SortedPaths::Erase(std::string_view path) {
  const std::size_t at = find(path);
  if (at == spans_.size() || At(at) != path) return false;
  unused_ += spans_[at].second;
  spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(at));
  // Erased paths leave their bytes behind until they are most of the buffer.
  if (unused_ > 4096 && unused_ > bytes_.size() / 2) {
    SortedPaths kept;
    kept.bytes_.reserve(bytes_.size() - unused_);
    kept.spans_.reserve(spans_.size());
    for (std::size_t i = 0; i < spans_.size(); ++i) kept.Append(At(i));
    *this = std::move(kept);
  }
  return true;
}

void FileLedger::SortedPaths::Clear() { *this = SortedPaths(); }

void FileLedger::mayHaveBecomePending() {
  {
    std::lock_guard lock(mu_);
    for (auto& [trigger, entry] : pending_) {
      ++entry.effects;
      ++entry.changes;
      entry.read = false;
      entry.paths.Clear();
    }
  }
  wake(std::nullopt);
}

void FileLedger::wake(const std::optional<domain::EntityId>& trigger) {
  std::lock_guard lock(wakesMu_);
  for (const auto& [id, wake] : wakes_) {
    if (!trigger || wake.first == *trigger) wake.second();
  }
}

}  // namespace nolvo::app
