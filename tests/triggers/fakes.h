// An in-memory stand-in for what the trigger loops talk to: FakeTriggerDependencies, the mediators of all of
// them, made of one part per concern (file task states, events, uploads, the task listing) that tests fill and
// inspect. Tests that need another behaviour of one call derive from it.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "domain/errors.h"
#include "domain/records.h"
#include "triggers/file_records.h"

namespace nolvo::triggers::testing {

// Random per run but one object for the whole program, since it is inline. Records made by tests
// and triggers from MakeTrigger therefore carry the same id.
inline const domain::TriggerId kTriggerId{domain::EntityId::NewRandom(), domain::EntityId::NewRandom()};

// All triggers made here share kTriggerId. A test that needs two distinct triggers has to change
// the ID of one.
inline domain::Trigger MakeTrigger(const std::string& folder, bool enabled = true) {
  domain::Trigger t;
  t.ID = kTriggerId;
  t.Name = "Invoices";
  t.ProjectName = "Accounting";
  t.Enabled = enabled;
  t.Folder = folder;
  return t;
}

// The list is guarded by mu_, while the fail switch is atomic, so a test can flip it while a loop
// is running.
class FakeEvents final {
 public:
  Status Add(const domain::Event& event) {
    std::lock_guard lock(mu_);
    if (fail) return Fail("events table missing");
    events_.push_back(event);
    return Ok();
  }
  // Returns a copy, so the caller can go through it while events are still being added.
  std::vector<domain::Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::atomic<bool> fail{false};

 private:
  std::mutex mu_;
  std::vector<domain::Event> events_;
};

class FakeFileStates final {
 public:
  Result<domain::FileTaskState> Get(const std::string& file) {
    std::lock_guard lock(mu_);
    if (throwOnGet == file) throw std::runtime_error("store exploded");
    auto it = records_.find(file);
    if (it == records_.end()) return Fail("File task state not found");
    return it->second;
  }
  Status AddPending(const std::string& file, const domain::TriggerId& id) {
    std::unique_lock lock(mu_);
    ++addPendingCalls;
    if (failAddPending || file == refusedFile) return Fail("disk full");
    addPendingLocked(file, id);
    lock.unlock();
    wake(id);
    return Ok();
  }
  // All or nothing, like the real store; fails as a whole when it holds the refused file.
  Status AddPendingFiles(std::span<const std::string_view> files, const domain::TriggerId& id) {
    std::unique_lock lock(mu_);
    ++addPendingFilesCalls;
    if (failAddPending || std::find(files.begin(), files.end(), refusedFile) != files.end()) return Fail("disk full");
    for (std::string_view file : files) addPendingLocked(std::string(file), id);
    lock.unlock();
    wake(id);
    return Ok();
  }
  Result<std::vector<domain::FileTaskState>> GetAllPendingForTrigger(const domain::TriggerId& id) {
    std::lock_guard lock(mu_);
    ++pendingQueries;
    if (failPendingQuery) return Fail("database is locked");
    std::vector<domain::FileTaskState> out;
    for (const auto& [file, r] : records_) {
      if (r.TriggerId.TriggerId == id.TriggerId && r.TaskState == domain::TaskState::Pending) out.push_back(r);
    }
    return out;
  }
  Status SetRunningState(const std::string& file, const domain::EntityId& taskId, std::string_view movedTo) {
    std::lock_guard lock(mu_);
    if (failSetRunning) return Fail("database is locked");
    if (auto it = records_.find(file); it != records_.end()) {
      it->second.TaskState = std::string(domain::TaskState::Running);
      it->second.TaskId = taskId;
      it->second.TaskCreatedAt = Time::Now();
      relocateLocked(it, movedTo);
    }
    return Ok();
  }
  // Both halves or neither, when `eventsTogether` is set; otherwise the store cannot write them together.
  Status SetRunningStateWithEvent(const std::string& file, const domain::EntityId& taskId, std::string_view movedTo,
                                  const domain::Event& event) {
    if (eventsTogether == nullptr) return Fail("the running state and its event are written one by one");
    ++togetherCalls;
    if (failSetRunning || eventsTogether->fail) return Fail("database is locked");
    if (auto running = SetRunningState(file, taskId, movedTo); !running) return running;
    return eventsTogether->Add(event);
  }
  Status SetState(const std::string& file, std::string_view state, std::string_view action, std::string_view movedTo) {
    std::unique_lock lock(mu_);
    ++setStateCalls;
    if (failSetState) return Fail("database is locked");
    auto it = records_.find(file);
    if (it == records_.end()) return Ok();
    it->second.TaskState = std::string(state);
    it->second.TaskClientAction = std::string(action);
    const domain::TriggerId id = it->second.TriggerId;
    relocateLocked(it, movedTo);
    lock.unlock();
    if (domain::IsPendingTaskState(state)) wake(id);
    return Ok();
  }
  // All or nothing, like the real store.
  Status SetStates(std::span<const StateChange> changes) {
    {
      std::lock_guard lock(mu_);
      ++setStatesCalls;
      if (failSetState) return Fail("database is locked");
    }
    for (const StateChange& c : changes) {
      IgnoreError(SetState(c.file, c.state, c.clientAction, c.movedTo), "failSetState, its only failure, was checked above");
    }
    return Ok();
  }
  Status Delete(const std::string& file) {
    std::lock_guard lock(mu_);
    records_.erase(file);
    return Ok();
  }
  Result<std::vector<domain::FileTaskState>> GetAllInProgress() {
    std::lock_guard lock(mu_);
    if (failInProgress) return Fail("database is locked");
    std::vector<domain::FileTaskState> out;
    for (const auto& [file, r] : records_) {
      if (r.TaskState != domain::TaskState::Pending && !domain::IsFinalTaskState(r.TaskState)) out.push_back(r);
    }
    return out;
  }

  // The paths of the trigger's pending records in byte order, read afresh at every call.
  Status ForEachPendingFile(const domain::TriggerId& id, const std::function<void(std::string_view)>& visit) {
    // Goes through the query above, so each call raises pendingQueries and obeys failPendingQuery.
    // The lock is released again before visit runs, which lets the visitor call the store.
    auto records = GetAllPendingForTrigger(id);
    if (!records) return Fail(records.error());
    std::vector<std::string> files;
    for (auto& record : *records) files.push_back(std::move(record.File));
    std::sort(files.begin(), files.end());
    for (const auto& file : files) visit(file);
    return Ok();
  }

  // Calls `wake` whenever a record of the trigger became pending here, until the handle is dropped.
  std::shared_ptr<void> AddWake(const domain::TriggerId& id, std::function<void()> wake) {
    std::lock_guard lock(wakesMu_);
    const int key = nextWake_++;
    wakes_.emplace(key, std::pair{id.TriggerId, std::move(wake)});
    return std::shared_ptr<void>(nullptr, [this, key](void*) {
      std::lock_guard lock(wakesMu_);
      wakes_.erase(key);
    });
  }

  // Another writer's record.
  void Put(domain::FileTaskState record) {
    const domain::TriggerId id = record.TriggerId;
    const bool pending = domain::IsPendingTaskState(record.TaskState);
    {
      std::lock_guard lock(mu_);
      records_[record.File] = std::move(record);
    }
    if (pending) wake(id);
  }
  std::optional<domain::FileTaskState> Find(const std::string& file) {
    std::lock_guard lock(mu_);
    auto it = records_.find(file);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  std::string StateOf(const std::string& file) {
    auto r = Find(file);
    return r ? r->TaskState : "<none>";
  }
  // The record of the file called `name` wherever it lies in the watched folder `dir` (records follow files).
  std::optional<domain::FileTaskState> FindIn(const std::filesystem::path& dir, const std::string& name) {
    for (const char* sub : {"", "processing", "completed", "failed", "canceled", "timed-out"}) {
      if (auto record = Find((dir / sub / name).string())) return record;
    }
    return std::nullopt;
  }

  // pendingQueries counts the reads of the pending paths: a creator's passes, a discovery's listings.
  std::atomic<int> addPendingCalls{0}, addPendingFilesCalls{0}, pendingQueries{0}, setStateCalls{0}, togetherCalls{0},
      setStatesCalls{0};
  std::atomic<bool> failAddPending{false}, failPendingQuery{false}, failSetRunning{false}, failSetState{false},
      failInProgress{false};
  std::string throwOnGet;
  std::string refusedFile;  // AddPending of this path fails, and so does a batch that holds it
  std::shared_ptr<FakeEvents> eventsTogether;

 private:
  void addPendingLocked(const std::string& file, const domain::TriggerId& id) {
    domain::FileTaskState r;
    r.File = file;
    r.TriggerId = id;
    r.TaskState = std::string(domain::TaskState::Pending);
    records_[file] = r;
  }
  void wake(const domain::TriggerId& id) {
    std::lock_guard lock(wakesMu_);
    for (const auto& [key, wake] : wakes_) {
      if (wake.first == id.TriggerId) wake.second();
    }
  }
  void relocateLocked(std::map<std::string, domain::FileTaskState>::iterator it, std::string_view movedTo) {
    if (movedTo.empty() || movedTo == it->first) return;
    domain::FileTaskState moved = std::move(it->second);
    records_.erase(it);
    moved.File = std::string(movedTo);
    records_[moved.File] = std::move(moved);
  }

  std::mutex mu_;
  std::map<std::string, domain::FileTaskState> records_;
  std::mutex wakesMu_;
  int nextWake_ = 0;
  std::map<int, std::pair<domain::EntityId, std::function<void()>>> wakes_;
};

// Writes every item together when there are several and each by itself when that failed, as the ledger does.
inline void WriteTogetherOrEach(std::size_t items, const std::function<Status()>& together,
                                const std::function<Status(std::size_t)>& alone, const Written& written) {
  if (items > 1 && together()) {
    for (std::size_t i = 0; i < items; ++i) written(i, Ok());
    return;
  }
  for (std::size_t i = 0; i < items; ++i) written(i, alone(i));
}

// Owns its strings, so it stays usable after the call's info and stream are gone.
struct Upload {
  std::string path;
  std::string name;
  std::string projectId;
  std::string content;
  Time created, modified;
};

// Answers uploads with `answer` (a new task by default) and records each call with the bytes it read.
class FakeUploader final {
 public:
  using Answer = std::function<Result<domain::Task>(const domain::UploadFileInfo&)>;

  Result<domain::Task> Create(const Context&, std::shared_ptr<ioutils::ByteStream> content,
                              const domain::UploadFileInfo& info, std::string_view projectId) {
    Upload up{info.Path, info.Name, std::string(projectId), {}, info.Created, info.Modified};
    char buffer[4096];
    std::optional<Error> unread;
    for (;;) {
      auto n = content->Read(buffer);
      if (!n) unread = n.error();
      if (!n || *n == 0) break;
      up.content.append(buffer, *n);
    }
    IgnoreError(content->Close(), "the content was read to its end");
    // As the client does: a body that could not be read whole never reaches the service.
    if (unread) return std::unexpected(Error::Wrap("Unable to read request body", *unread));
    Answer answer;
    {
      std::lock_guard lock(mu_);
      uploads_.push_back(up);
      answer = answer_;
    }
    if (answer) return answer(info);
    domain::Task task;
    task.ID = domain::EntityId::NewRandom();
    task.State = "running";
    return task;
  }

  // Affects uploads that have not yet taken their copy of the answer; one already past that point
  // keeps the old one.
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<Upload> Uploads() {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  // Counts exact matches of the path given at upload; the name alone is not enough.
  int CountFor(const std::string& path) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& u : uploads_) n += u.path == path ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  Answer answer_;
  std::vector<Upload> uploads_;
};

// The service's refusal of an uploaded file, as the application hands it to the loops.
inline Error Rejection(const std::string& message) { return domain::RefusedByService(Error(message), message); }

class FakeLister final {
 public:
  // Like the service's listing, keeps only the tasks asked about.
  Result<std::vector<domain::Task>> List(const Context&, const std::unordered_set<domain::EntityId>& ids) {
    std::lock_guard lock(mu_);
    ++calls;
    askedFor = ids;
    if (fail) return Fail("connection refused");
    std::vector<domain::Task> kept;
    for (const domain::Task& task : tasks_) {
      if (ids.contains(task.ID)) kept.push_back(task);
    }
    return kept;
  }
  void Set(std::vector<domain::Task> tasks) {
    std::lock_guard lock(mu_);
    tasks_ = std::move(tasks);
  }
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::unordered_set<domain::EntityId> askedFor;  // by the last call

 private:
  std::mutex mu_;
  std::vector<domain::Task> tasks_;
};

// Every mediator of the trigger loops at once; pass it for each. It keeps nothing of its own: every read asks the
// fake parts, and their writes wake the creators.
class FakeTriggerDependencies : public DiscoveryRecords,
                                public CreatorRecords,
                                public MonitorRecords,
                                public TaskUploader,
                                public TaskLister,
                                public TriggerFolders {
 public:
  // Parts not given are new and empty; tests that share a part pass it.
  explicit FakeTriggerDependencies(std::shared_ptr<FakeFileStates> states = nullptr,
                                   std::shared_ptr<FakeEvents> events = nullptr,
                                   std::shared_ptr<FakeUploader> uploader = nullptr,
                                   std::shared_ptr<FakeLister> lister = nullptr)
      : states(states ? std::move(states) : std::make_shared<FakeFileStates>()),
        events(events ? std::move(events) : std::make_shared<FakeEvents>()),
        uploader(uploader ? std::move(uploader) : std::make_shared<FakeUploader>()),
        lister(lister ? std::move(lister) : std::make_shared<FakeLister>()) {}

  // What an agent gets.
  AgentDependencies ForAgent() { return {*this, *this, *this}; }

  // Leads to Get and not to the fake's own Find, so throwOnGet reaches the loops.
  Result<domain::FileTaskState> Find(const std::string& file) override { return states->Get(file); }

  Status ForEachPending(const domain::TriggerId& id, const std::function<void(std::string_view)>& visit) override {
    return states->ForEachPendingFile(id, visit);
  }
  Status MarkPending(const domain::TriggerId& id, const fs::FolderListing& listing,
                     std::vector<bool>& pending) override {
    pending.assign(listing.Size(), false);
    return states->ForEachPendingFile(id, [&](std::string_view file) {
      if (!file.starts_with(listing.Prefix())) return;
      listing.ForEachNamed(file.substr(listing.Prefix().size()), [&](std::size_t i) { pending[i] = true; });
    });
  }
  void RecordPending(std::span<const std::string> files, const domain::TriggerId& id, const Written& written) override {
    WriteTogetherOrEach(
        files.size(),
        [&] {
          const std::vector<std::string_view> paths(files.begin(), files.end());
          return AddPendingFiles(paths, id);
        },
        [&](std::size_t i) { return AddPending(files[i], id); }, written);
  }
  // The two writes RecordPending is made of; tests that watch them derive.
  virtual Status AddPending(const std::string& file, const domain::TriggerId& id) {
    return states->AddPending(file, id);
  }
  virtual Status AddPendingFiles(std::span<const std::string_view> files, const domain::TriggerId& id) {
    return states->AddPendingFiles(files, id);
  }

  std::shared_ptr<void> WakeWhenPending(const domain::TriggerId& id, std::function<void()> wake) override {
    return states->AddWake(id, std::move(wake));
  }
  StartRecorded RecordStart(const std::string& file, const domain::EntityId& taskId, std::string_view movedTo,
                            const domain::Event& event) override {
    StartRecorded recorded;
    if (states->SetRunningStateWithEvent(file, taskId, movedTo, event)) return recorded;
    recorded.running = states->SetRunningState(file, taskId, movedTo);
    if (recorded.running) recorded.event = events->Add(event);
    return recorded;
  }
  Status RecordState(const StateChange& c) override {
    return states->SetState(c.file, c.state, c.clientAction, c.movedTo);
  }
  Status Forget(const std::string& file) override { return states->Delete(file); }

  Result<std::vector<domain::FileTaskState>> InProgress() override { return states->GetAllInProgress(); }
  void RecordStates(std::span<const StateChange> changes, const Written& written) override {
    WriteTogetherOrEach(
        changes.size(), [&] { return states->SetStates(changes); },
        [&](std::size_t i) { return RecordState(changes[i]); }, written);
  }

  Result<domain::Task> CreateTask(const Context& ctx, std::shared_ptr<ioutils::ByteStream> content,
                                  const domain::UploadFileInfo& info, std::string_view projectId) override {
    return uploader->Create(ctx, std::move(content), info, projectId);
  }
  Result<std::vector<domain::Task>> ListTasks(const Context& ctx,
                                              const std::unordered_set<domain::EntityId>& ids) override {
    return lister->List(ctx, ids);
  }

  // The folder bound to the trigger, away for `away` when it is set.
  void BindFolder(const domain::TriggerId& id, const std::string& root, std::optional<Error> away = std::nullopt) {
    std::lock_guard lock(foldersMu_);
    folders_[id] = BoundTriggerFolder{root, std::move(away)};
  }
  std::optional<BoundTriggerFolder> FolderOf(const domain::TriggerId& id) override {
    std::lock_guard lock(foldersMu_);
    auto it = folders_.find(id);
    if (it == folders_.end()) return std::nullopt;
    return it->second;
  }

  // The pointers are fixed but the parts behind them are not, so tests set switches and read
  // counters through these members.
  const std::shared_ptr<FakeFileStates> states;
  const std::shared_ptr<FakeEvents> events;
  const std::shared_ptr<FakeUploader> uploader;
  const std::shared_ptr<FakeLister> lister;

 private:
  std::mutex foldersMu_;
  std::map<domain::TriggerId, BoundTriggerFolder> folders_;
};

}  // namespace nolvo::triggers::testing
