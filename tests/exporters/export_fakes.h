// A stand-in for what the export runner talks to: FakeExporterDependencies, made of one part per concern (the
// service's export endpoints, the file task state lookup, the events store) that tests fill and inspect.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "domain/errors.h"
#include "exporters/exporter_dependencies.h"

namespace nolvo::exporters::testing {

// The service's lasting refusal of a request, as the application hands it to the runner.
inline Error Refusal(const std::string& message) { return domain::RefusedByService(Error(message), message); }

// One mutex guards all the state, since scheduler threads call the endpoints while the test reads
// the counters. The hooks run outside it. A call is recorded before its configured error is
// returned, so Started(), Completed() and Failed() list attempts, including those that failed.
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

  // Like the real client, sends nothing under a cancelled context.
  Result<std::vector<ExportableTask>> ListForExport(const Context& ctx) {
    // Returns before the counter moves, so ListCalls() leaves out calls made under a cancelled
    // context. A context cancelled later, while the hook runs, no longer matters: the call is
    // counted and answered.
    if (ctx.Cancelled()) return std::unexpected(ctx.Err());
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and run without it. A hook that blocks while holding mu_ would also
      // block ListCalls(), which tests poll while the hook is parked.
      hook = listHook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    ++listCalls_;
    if (listError_) return std::unexpected(*listError_);
    return listed_;
  }
  Result<domain::TaskExportSpec> StartExport(const Context&, const domain::EntityId& id) {
    std::lock_guard lock(mu_);
    started_.push_back(id);
    if (startError_) return std::unexpected(*startError_);
    // at() throws std::out_of_range for an id that was never offered, so such a call cannot pass
    // for an empty spec.
    return specs_.at(id);
  }
  Status CompleteExport(const Context&, const domain::EntityId& id) {
    std::lock_guard lock(mu_);
    completed_.push_back(id);
    if (completeError_) return std::unexpected(*completeError_);
    return Ok();
  }
  Status FailExport(const Context&, const domain::EntityId& id, const Error& cause) {
    std::lock_guard lock(mu_);
    // Just the text of the cause is kept, which is what tests compare.
    failed_.emplace_back(id, cause.Text());
    if (failError_) return std::unexpected(*failError_);
    return Ok();
  }
  Result<std::string> GetFileContent(const Context& ctx, const std::string& url) {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = downloadHook_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    // Counted after the hook, so a download that is parked in it, or that throws out of it, does
    // not show in DownloadCalls().
    ++downloadCalls_;
    // As the real client does: a download whose context ends gives up with the cancellation error.
    if (ctx.Cancelled()) return Fail(ctx.Err());
    // Looked at before downloads_, so a url can fail a few times and then deliver. The error is a
    // plain one, like a lost connection, and not the lasting Refusal that an unknown url gets.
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
    // A failed download leaves the sink untouched, because the bytes are fetched whole before the
    // sink is used.
    auto bytes = GetFileContent(ctx, url);
    if (!bytes) return Fail(bytes.error());
    // Reset comes before the write so that bytes from an earlier attempt with the same sink do not
    // end up in front of these.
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
  // Empty means that the call succeeds.
  std::optional<Error> listError_, startError_, completeError_, failError_;
  std::function<void()> downloadHook_;
  std::function<void()> listHook_;
  int listCalls_ = 0;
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

// Joins the three parts behind the ExporterDependencies interface; the overrides only forward. A
// test keeps its own pointer to a part, or reaches it through the public members, to set up
// answers and inspect calls while the code under test sees just the interface.
class FakeExporterDependencies : public ExporterDependencies {
 public:
  // Parts not given are new and empty; tests that share a part pass it.
  explicit FakeExporterDependencies(std::shared_ptr<FakeExportClient> client = nullptr,
                                    std::shared_ptr<FakeEvents> events = nullptr,
                                    std::shared_ptr<FakeOrigins> origins = nullptr)
      : client(client ? std::move(client) : std::make_shared<FakeExportClient>()),
        events(events ? std::move(events) : std::make_shared<FakeEvents>()),
        origins(origins ? std::move(origins) : std::make_shared<FakeOrigins>()) {}

  Result<std::vector<ExportableTask>> ListForExport(const Context& ctx) override { return client->ListForExport(ctx); }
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
  Result<domain::FileTaskState> GetFileTaskStateByTaskId(const domain::EntityId& id) override {
    return origins->GetByTaskId(id);
  }
  Status AddEvent(const domain::Event& event) override { return events->Add(event); }

  // The pointers are const, so a part cannot be swapped once an exporter uses it, though its
  // contents stay changeable.
  const std::shared_ptr<FakeExportClient> client;
  const std::shared_ptr<FakeEvents> events;
  const std::shared_ptr<FakeOrigins> origins;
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
