// The one binding record (a Trigger or an Exporter) that a configuration service, the record's agent and the
// agent's loops share. The service writes the binding (when the user saves) and the status (from the agent's
// status callback) on its threads while the loops read the folder and switches on theirs, so the record lives
// behind a mutex: readers get copies, writers change it in one step, and nothing hands out a reference into it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "domain/records.h"

namespace nolvo::domain {

// `Record` has the members ID, Folder, Enabled and Status (Trigger and Exporter do).
template <typename Record>
class SharedRecord {
 public:
  using RecordType = Record;
  using IdType = decltype(Record::ID);

  explicit SharedRecord(Record record) : record_(std::move(record)) {}
  SharedRecord(const SharedRecord&) = delete;
  SharedRecord& operator=(const SharedRecord&) = delete;

  Record Get() const {
    std::lock_guard lock(mu_);
    return record_;
  }

  // Runs `change` on the record with the lock held; `change` must not call back into this object.
  void Update(const std::function<void(Record&)>& change) {
    std::lock_guard lock(mu_);
    change(record_);
  }

  IdType Id() const {
    std::lock_guard lock(mu_);
    return record_.ID;
  }
  std::string Folder() const {
    std::lock_guard lock(mu_);
    return record_.Folder;
  }
  bool Enabled() const {
    std::lock_guard lock(mu_);
    return record_.Enabled;
  }
  StatusType Status() const {
    std::lock_guard lock(mu_);
    return record_.Status;
  }
  void SetStatus(StatusType status) {
    std::lock_guard lock(mu_);
    record_.Status = status;
  }

 private:
  mutable std::mutex mu_;
  Record record_;
};

using SharedTrigger = SharedRecord<Trigger>;
using SharedExporter = SharedRecord<Exporter>;

}  // namespace nolvo::domain
