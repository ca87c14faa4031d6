// The cloud service's project list and the binding files, kept in memory for the configuration service tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "services/projects_cache.h"

#include "stores/folder_bindings.h"

namespace nolvo::services::testing {

class FakeProjects : public services::ProjectsLister {
 public:
  Result<std::vector<domain::Project>> List(const Context&) override {
    std::lock_guard lock(mu_);
    ++calls_;
    // An injected error hides the list but does not erase it: after FailWith(std::nullopt) the
    // same projects are returned again.
    if (error_) return std::unexpected(*error_);
    return projects_;
  }
  void Set(std::vector<domain::Project> projects) {
    std::lock_guard lock(mu_);
    projects_ = std::move(projects);
  }
  void FailWith(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<domain::Project> projects_;
  std::optional<Error> error_;
  int calls_ = 0;
};

// A binding file: ordered entries, a "not found" answer like the real store's, and injectable failures.
template <typename Record>
class FakeBindings : public stores::BindingStore<Record> {
 public:
  using Id = typename stores::BindingStore<Record>::Id;

  // Keeps its own copy of the error, which Get returns for an id without a record.
  explicit FakeBindings(const Error& notFound) : notFound_(notFound) {}

  Result<Record> Get(const Id& id) override {
    std::lock_guard lock(mu_);
    // Checked before the search, so the injected error is returned even for an id that has a
    // record. List and Find ignore it.
    if (getError_) return std::unexpected(*getError_);
    for (const Record& r : records_) {
      if (r.ID == id) return r;
    }
    return std::unexpected(notFound_);
  }
  Result<std::vector<Record>> List() override {
    std::lock_guard lock(mu_);
    return records_;
  }
  Status Set(const Record& record) override {
    std::lock_guard lock(mu_);
    // Counted before the injected failure is checked, so Writes() includes attempts that failed.
    ++writes_;
    if (writeError_) return std::unexpected(*writeError_);
    for (Record& r : records_) {
      if (r.ID == record.ID) {
        // Replacing in place keeps the order of the entries; only a new id is appended.
        r = record;
        return Ok();
      }
    }
    records_.push_back(record);
    return Ok();
  }
  // Puts a record in as if it had been saved earlier: it is not counted as a write, cannot fail
  // and does not look for an existing id. If an id is seeded twice, Get and Find return the first.
  void Seed(Record record) {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(record));
  }
  void FailGet(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    getError_ = std::move(err);
  }
  void FailWrite(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    writeError_ = std::move(err);
  }
  // Lets a test look at what is stored without meeting the failure set by FailGet.
  std::optional<Record> Find(const Id& id) {
    std::lock_guard lock(mu_);
    for (const Record& r : records_) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }
  int Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  const Error notFound_;
  std::mutex mu_;
  std::vector<Record> records_;
  std::optional<Error> getError_, writeError_;
  int writes_ = 0;
};

class FakeTriggerStore : public FakeBindings<domain::Trigger> {
 public:
  FakeTriggerStore() : FakeBindings(stores::ErrTriggerNotFound) {}
};

class FakeExporterStore : public FakeBindings<domain::Exporter> {
 public:
  FakeExporterStore() : FakeBindings(stores::ErrExporterNotFound) {}
};

// Collects the user-interface events the services send.
class EventLog {
 public:
  UiEventSink Sink() {
    // The sink holds a pointer to this log, so the log must outlive whatever keeps the sink.
    return [this](std::string_view name) {
      std::lock_guard lock(mu_);
      // Stores a copy of the text, since the view need not stay valid after the call.
      names_.emplace_back(name);
    };
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

}  // namespace nolvo::services::testing
