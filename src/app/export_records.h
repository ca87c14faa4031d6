// The exporters' records over the application's stores: the export journal, and the file task state store for
// where a task came from. Built once in HeadlessApp::initServices, which keeps it alive longer than every
// exporter agent.
//
// Threads: any; it keeps no state of its own, and the stores guard theirs.
#pragma once

#include "exporters/export_mediators.h"
#include "persistence/export_journal.h"
#include "persistence/file_task_state_store.h"

namespace nolvo::app {

class ExportRecords final : public exporters::ExportRecords {
 public:
  // The stores outlive this object.
  ExportRecords(persistence::ExportJournal& journal, persistence::FileTaskStateStore& fileTaskStates);

  Result<bool> Begin(const domain::ExportRecord& record) override { return journal_.Begin(record); }
  Result<bool> Step(const domain::ExportRecord& record, std::string_view from,
                    const std::optional<domain::Event>& event) override {
    return journal_.Step(record, from, event);
  }
  Result<std::vector<domain::ExportRecord>> Unfinished(const domain::ExporterId& exporter) override {
    return journal_.Unfinished(exporter);
  }
  Result<std::vector<domain::ExporterId>> UnfinishedExporters() override { return journal_.UnfinishedExporters(); }
  Result<bool> FromThisInstallation(const domain::EntityId& taskId) override;

 private:
  persistence::ExportJournal& journal_;
  persistence::FileTaskStateStore& fileTaskStates_;
};

}  // namespace nolvo::app
