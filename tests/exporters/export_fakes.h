// Stand-ins for what the exporters talk to: FakeExportCalls over FakeExportClient (the service's export endpoints)
// and FakeExportRecords over FakeJournal, FakeEvents and FakeOrigins (the export journal, the activity log and the
// file task state lookup), one part per concern that tests fill and inspect; FakeExportMediators holds both.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "domain/errors.h"
#include "exporters/export_mediators.h"

namespace nolvo::exporters::testing {

// The service's lasting refusal of a request, as the application hands it to the runner.
inline Error Refusal(const std::string& message) { return domain::RefusedByService(Error(message), message); }

class FakeExportClient {
 public:
  // The task is listed as waiting for export and answers StartExport with `spec`.
  void Offer(const domain::EntityId& id, const std::string& projectId, domain::TaskExportSpec spec) {
    std::lock_guard lock(mu_);
    // Nothing takes an entry out again, not even CompleteExport, so an offered task appears in
    // each later listing. Offering the same id twice lists it twice, with the later spec answering
    // for both.
    listed_.push_back({id, projectId});
    specs_[id] = std::move(spec);
  }
  void SetDownload(const std::string& url, std::string bytes) {
    std::lock_guard lock(mu_);
    // A url that was never set here is answered with a lasting 404 refusal.
    downloads_[url] = std::move(bytes);
  }
  // The next `times` downloads of `url` find no answer.
  void FailDownloads(const std::string& url, int times) {
    std::lock_guard lock(mu_);
    // Sets the count rather than adding to it. After FailDownloads(url, 2), two downloads fail
    // with a connection reset and the third is answered from downloads_.
    flaky_[url] = times;
  }
  // Counts attempts, including those that failed or were cancelled.
  int DownloadCalls() const {
    std::lock_guard lock(mu_);
    return downloadCalls_;
  }
  void FailListing(std::optional<Error> err) {
    // The error stays in force for later listings until it is replaced; passing nullopt lets them
    // succeed again. The other three setters work the same way.
    std::lock_guard lock(mu_);
    listError_ = std::move(err);
  }
  void FailStart(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    startError_ = std::move(err);
  }
  void FailComplete(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    completeError_ = std::move(err);
  }
  void FailFailures(std::optional<Error> err) {
    // Makes the report of a failed export fail in its turn; the report is still recorded in
    // Failed().
    std::lock_guard lock(mu_);
    failError_ = std::move(err);
  }
  // Runs inside GetFileContent before the download is answered (to throw, for example).
  void OnDownload(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    downloadHook_ = std::move(hook);
  }

  // Runs inside ListForExport before the listing is answered (to block a cycle, for example).
  void OnList(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    listHook_ = std::move(hook);
  }

  // What the export cycle would hand the exporter of `projectId`: the listed tasks of that project, in order.
  Result<std::vector<domain::EntityId>> WaitingFor(const domain::EntityId& projectId) {
    auto listed = ListForExport(Context::Background());
    if (!listed) return std::unexpected(listed.error());
    std::vector<domain::EntityId> ids;
    for (const auto& task : *listed) {
      if (task.ProjectID == projectId.String()) ids.push_back(task.ID);
    }
    return ids;
  }
  // No longer offered for export (the service started it).
  void Withdraw(const domain::EntityId& id) {
    std::lock_guard lock(mu_);
    std::erase_if(listed_, [&](const ExportableTask& t) { return t.ID == id; });
  }

  // Like the real client, sends nothing under a cancelled context.
  Result<std::vector<ExportableTask>> ListForExport(const Context& ctx) {
    if (ctx.Cancelled()) return std::unexpected(ctx.Err());
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = listHook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    ++listCalls_;
    if (listError_) return std::unexpected(*listError_);
    return listed_;
  }
  // As the service does: a started task is no longer listed, and it is started once; it is completed or failed
  // once, and only after its start.
  Result<domain::TaskExportSpec> StartExport(const Context&, const domain::EntityId& id) {
    std::lock_guard lock(mu_);
    started_.push_back(id);
    if (startError_) return std::unexpected(*startError_);
    if (phase_.contains(id)) return std::unexpected(Refusal("409 Conflict: the task is not offered for export"));
    phase_[id] = Phase::Started;
    std::erase_if(listed_, [&](const ExportableTask& t) { return t.ID == id; });
    if (loseStartAnswers_ > 0) {
      --loseStartAnswers_;
      return std::unexpected(lostAnswer_.value_or(Error("PUT start_client_action: connection reset by peer")));
    }
    return specs_.at(id);
  }
  Status CompleteExport(const Context&, const domain::EntityId& id) {
    std::lock_guard lock(mu_);
    completed_.push_back(id);
    if (completeError_) return std::unexpected(*completeError_);
    if (auto refused = endExport(id, Phase::Completed); !refused) return refused;
    return Ok();
  }
  Status FailExport(const Context&, const domain::EntityId& id, const Error& cause) {
    std::lock_guard lock(mu_);
    failed_.emplace_back(id, cause.Text());
    if (failError_) return std::unexpected(*failError_);
    if (auto refused = endExport(id, Phase::Failed); !refused) return refused;
    return Ok();
  }
  // The next `times` starts are taken, but their answers are lost on the way (or arrive as `answer`).
  void LoseStartAnswers(int times, std::optional<Error> answer = std::nullopt) {
    std::lock_guard lock(mu_);
    loseStartAnswers_ = times;
    lostAnswer_ = std::move(answer);
  }
  // Whether the service holds the task in its export state, waiting for the export's report.
  bool Holds(const domain::EntityId& id) const {
    std::lock_guard lock(mu_);
    auto it = phase_.find(id);
    return it != phase_.end() && it->second == Phase::Started;
  }
  // The task's export ended completed (true), failed (false), or not at all (nullopt).
  std::optional<bool> Ended(const domain::EntityId& id) const {
    std::lock_guard lock(mu_);
    auto it = phase_.find(id);
    if (it == phase_.end() || it->second == Phase::Started) return std::nullopt;
    return it->second == Phase::Completed;
  }
  Result<std::string> GetFileContent(const Context& ctx, const std::string& url) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = downloadHook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    ++downloadCalls_;
    // As the real client does: a download whose context ends gives up with the cancellation error.
    if (ctx.Cancelled()) return Fail(ctx.Err());
    if (auto f = flaky_.find(url); f != flaky_.end() && f->second > 0) {
      --f->second;
      return Fail("Get \"{}\": connection reset by peer", url);
    }
    auto it = downloads_.find(url);
    if (it == downloads_.end()) return std::unexpected(Refusal("404 Not Found: " + url));
    return it->second;
  }
  // The download answered whole, as a client that cannot stream would.
  Status DownloadFileContent(const Context& ctx, const std::string& url,
                             const std::shared_ptr<ioutils::ByteSink>& sink) {
    auto bytes = GetFileContent(ctx, url);
    if (!bytes) return Fail(bytes.error());
    if (auto reset = sink->Reset(); !reset) return reset;
    return sink->Write(*bytes);
  }

  int ListCalls() const {
    std::lock_guard lock(mu_);
    return listCalls_;
  }
  std::vector<domain::EntityId> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<domain::EntityId> Completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }
  std::vector<std::pair<domain::EntityId, std::string>> Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ExportableTask> listed_;
  std::map<domain::EntityId, domain::TaskExportSpec> specs_;
  std::map<std::string, std::string> downloads_;
  std::map<std::string, int> flaky_;
  int downloadCalls_ = 0;
  std::optional<Error> listError_, startError_, completeError_, failError_;
  std::function<void()> downloadHook_;
  std::function<void()> listHook_;
  enum class Phase { Started, Completed, Failed };
  Status endExport(const domain::EntityId& id, Phase to) {
    auto it = phase_.find(id);
    if (it == phase_.end() || it->second != Phase::Started) {
      return std::unexpected(Refusal("409 Conflict: no export of the task was started"));
    }
    it->second = to;
    return Ok();
  }
  int listCalls_ = 0;
  int loseStartAnswers_ = 0;
  std::optional<Error> lostAnswer_;
  std::map<domain::EntityId, Phase> phase_;
  std::vector<domain::EntityId> started_, completed_;
  std::vector<std::pair<domain::EntityId, std::string>> failed_;
};

// Answers the file task state lookup from a set of known task ids. An unknown id gets
// ErrFileTaskStateNotFound, while an error set with FailWith takes precedence and is returned for
// known ids as well.
class FakeOrigins {
 public:
  void Add(const domain::EntityId& taskId) {
    std::lock_guard lock(mu_);
    known_.insert(taskId);
  }
  void FailWith(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
  }
  Result<domain::FileTaskState> GetByTaskId(const domain::EntityId& taskId) {
    std::lock_guard lock(mu_);
    if (error_) return std::unexpected(*error_);
    if (!known_.contains(taskId)) return std::unexpected(domain::ErrFileTaskStateNotFound);
    // TaskId is the one field filled in; the rest keep their defaults.
    domain::FileTaskState record;
    record.TaskId = taskId;
    return record;
  }

 private:
  std::mutex mu_;
  std::set<domain::EntityId> known_;
  std::optional<Error> error_;
};

// Keeps added events in order. Once FailAdds has been called, each Add fails and its event is not
// kept, and there is no way back to succeeding.
class FakeEvents {
 public:
  Status Add(const domain::Event& event) {
    std::lock_guard lock(mu_);
    if (fail_) return Fail("disk I/O error");
    events_.push_back(event);
    return Ok();
  }
  void FailAdds() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  std::vector<domain::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  bool fail_ = false;
  std::vector<domain::Event> events_;
};

// The export journal in memory, written as the real one is: a step over the state it was read in, with its
// event in the same write (a failing events store fails the step, and nothing of it is kept).
class FakeJournal {
 public:
  Result<bool> Begin(const domain::ExportRecord& record) {
    std::lock_guard lock(mu_);
    if (failWrites_) return std::unexpected(*failWrites_);
    auto it = records_.find(record.TaskId);
    if (it != records_.end() && it->second.State != domain::ExportState::Dropped) return false;
    records_[record.TaskId] = record;
    ++writes_;
    return true;
  }
  Result<bool> Step(const domain::ExportRecord& record, std::string_view from,
                    const std::optional<domain::Event>& event, FakeEvents& events) {
    std::lock_guard lock(mu_);
    if (failWrites_) return std::unexpected(*failWrites_);
    auto it = records_.find(record.TaskId);
    if (it == records_.end() || it->second.State != from) return false;
    if (event) {
      if (auto added = events.Add(*event); !added) return std::unexpected(added.error());
    }
    it->second = record;
    ++writes_;
    return true;
  }
  std::vector<domain::ExportRecord> Unfinished(const domain::ExporterId& exporter) const {
    std::lock_guard lock(mu_);
    std::vector<domain::ExportRecord> out;
    for (const auto& [id, record] : records_) {
      if (record.Exporter == exporter && !domain::IsFinalExportState(record.State)) out.push_back(record);
    }
    return out;
  }
  std::vector<domain::ExporterId> UnfinishedExporters() const {
    std::lock_guard lock(mu_);
    std::set<domain::ExporterId> out;
    for (const auto& [id, record] : records_) {
      if (!domain::IsFinalExportState(record.State)) out.insert(record.Exporter);
    }
    return {out.begin(), out.end()};
  }
  // The state of the task's record; empty when there is none.
  std::string StateOf(const domain::EntityId& taskId) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(taskId);
    return it == records_.end() ? "" : it->second.State;
  }
  std::optional<domain::ExportRecord> Find(const domain::EntityId& taskId) const {
    std::lock_guard lock(mu_);
    auto it = records_.find(taskId);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  // Records with something due, of any exporter.
  std::size_t UnfinishedCount() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [id, record] : records_) n += domain::IsFinalExportState(record.State) ? 0 : 1;
    return n;
  }
  void Put(const domain::ExportRecord& record) {
    std::lock_guard lock(mu_);
    records_[record.TaskId] = record;
  }
  void FailWrites(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    failWrites_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::map<domain::EntityId, domain::ExportRecord> records_;
  std::optional<Error> failWrites_;
  int writes_ = 0;
};

class FakeExportCalls final : public ExportCalls {
 public:
  explicit FakeExportCalls(std::shared_ptr<FakeExportClient> client) : client(std::move(client)) {}
  // Like the service's listing, keeps only the tasks of the projects asked about.
  Result<std::vector<ExportableTask>> ListForExport(const Context& ctx, const ProjectIds& projects) override {
    {
      std::lock_guard lock(askedMu_);
      askedFor_ = projects;
    }
    auto listed = client->ListForExport(ctx);
    if (listed) std::erase_if(*listed, [&](const ExportableTask& t) { return !projects.contains(t.ProjectID); });
    return listed;
  }
  Result<domain::TaskExportSpec> StartExport(const Context& ctx, const domain::EntityId& id) override {
    return client->StartExport(ctx, id);
  }
  Status CompleteExport(const Context& ctx, const domain::EntityId& id) override {
    return client->CompleteExport(ctx, id);
  }
  Status FailExport(const Context& ctx, const domain::EntityId& id, const Error& cause) override {
    return client->FailExport(ctx, id, cause);
  }
  Status DownloadFileContent(const Context& ctx, const std::string& url,
                             const std::shared_ptr<ioutils::ByteSink>& sink) override {
    return client->DownloadFileContent(ctx, url, sink);
  }
  const std::shared_ptr<FakeExportClient> client;
  // The projects the last listing kept.
  ProjectIds AskedFor() const {
    std::lock_guard lock(askedMu_);
    return askedFor_;
  }

 private:
  mutable std::mutex askedMu_;
  ProjectIds askedFor_;
};

class FakeExportRecords final : public ExportRecords {
 public:
  FakeExportRecords(std::shared_ptr<FakeJournal> journal, std::shared_ptr<FakeEvents> events,
                    std::shared_ptr<FakeOrigins> origins)
      : journal(std::move(journal)), events(std::move(events)), origins(std::move(origins)) {}
  Result<bool> Begin(const domain::ExportRecord& record) override { return journal->Begin(record); }
  Result<bool> Step(const domain::ExportRecord& record, std::string_view from,
                    const std::optional<domain::Event>& event) override {
    return journal->Step(record, from, event, *events);
  }
  Result<std::vector<domain::ExportRecord>> Unfinished(const domain::ExporterId& exporter) override {
    return journal->Unfinished(exporter);
  }
  Result<std::vector<domain::ExporterId>> UnfinishedExporters() override { return journal->UnfinishedExporters(); }
  Result<bool> FromThisInstallation(const domain::EntityId& taskId) override {
    auto origin = origins->GetByTaskId(taskId);
    if (origin) return true;
    if (Is(origin.error(), domain::ErrFileTaskStateNotFound)) return false;
    return std::unexpected(origin.error());
  }
  const std::shared_ptr<FakeJournal> journal;
  const std::shared_ptr<FakeEvents> events;
  const std::shared_ptr<FakeOrigins> origins;
};

// Both mediators over one set of parts. Parts not given are new and empty; tests that share a part pass it.
struct FakeExportMediators {
  explicit FakeExportMediators(std::shared_ptr<FakeExportClient> client = nullptr,
                               std::shared_ptr<FakeEvents> events = nullptr,
                               std::shared_ptr<FakeOrigins> origins = nullptr,
                               std::shared_ptr<FakeJournal> journal = nullptr)
      : calls(client ? std::move(client) : std::make_shared<FakeExportClient>()),
        records(journal ? std::move(journal) : std::make_shared<FakeJournal>(),
                events ? std::move(events) : std::make_shared<FakeEvents>(),
                origins ? std::move(origins) : std::make_shared<FakeOrigins>()) {}
  FakeExportCalls calls;
  FakeExportRecords records;
};

// A file whose bytes travel inside the spec: its kind is "content" and its url stays empty. The
// initialiser is positional, so the order must match the fields of FileExportSpec.
inline domain::FileExportSpec ContentFile(std::string folder, std::string name, std::string content) {
  return {std::move(folder), std::move(name), "content", std::move(content), ""};
}
// A file to be fetched: its kind is "url" and its content stays empty. The fake client must know
// the url through SetDownload, or the download is refused.
inline domain::FileExportSpec DownloadFile(std::string folder, std::string name, std::string url) {
  return {std::move(folder), std::move(name), "url", "", std::move(url)};
}
// Wraps the files as the single document of a task; the nested braces build one DocumentExportSpec
// from the list.
inline domain::TaskExportSpec OneDocument(std::vector<domain::FileExportSpec> files) {
  return domain::TaskExportSpec{std::vector<domain::DocumentExportSpec>{{std::move(files)}}};
}

}  // namespace nolvo::exporters::testing
