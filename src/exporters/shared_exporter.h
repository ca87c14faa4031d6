// The one Exporter record that the exporter service, the exporter agent and the agent's export loop all hold.
// The service writes the binding (when the user saves) and the status (from the agent's callback) while the
// loop reads the folder and the export-all flag on another thread, so every access goes through this holder's
// lock. Readers get copies; nothing hands out a reference into the record.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "domain/records.h"

namespace nolvo::exporters {

class SharedExporter {
 public:
  explicit SharedExporter(domain::Exporter record) : record_(std::move(record)) {}
  SharedExporter(const SharedExporter&) = delete;
  SharedExporter& operator=(const SharedExporter&) = delete;

  domain::Exporter Get() const {
    std::lock_guard lock(mu_);
    return record_;
  }
  domain::ExporterId ID() const {
    std::lock_guard lock(mu_);
    return record_.ID;
  }
  std::string Folder() const {
    std::lock_guard lock(mu_);
    return record_.Folder;
  }
  bool ExportAllTasks() const {
    std::lock_guard lock(mu_);
    return record_.ExportAllTasks;
  }
  domain::StatusType Status() const {
    std::lock_guard lock(mu_);
    return record_.Status;
  }
  void SetStatus(domain::StatusType status) {
    std::lock_guard lock(mu_);
    record_.Status = status;
  }
  // Applies `change` to the record under the lock; `change` must not call back into this holder.
  void Update(const std::function<void(domain::Exporter&)>& change) {
    std::lock_guard lock(mu_);
    change(record_);
  }

 private:
  mutable std::mutex mu_;
  domain::Exporter record_;
};

using SharedExporterPtr = std::shared_ptr<SharedExporter>;

inline SharedExporterPtr MakeSharedExporter(domain::Exporter record) {
  return std::make_shared<SharedExporter>(std::move(record));
}

}  // namespace nolvo::exporters
