#include "app/export_records.h"

namespace nolvo::app {

ExportRecords::ExportRecords(persistence::ExportJournal& journal, persistence::FileTaskStateStore& fileTaskStates)
    : journal_(journal), fileTaskStates_(fileTaskStates) {}

Result<bool> ExportRecords::FromThisInstallation(const domain::EntityId& taskId) {
  auto origin = fileTaskStates_.GetByTaskId(taskId);
  if (origin) return true;
  if (Is(origin.error(), domain::ErrFileTaskStateNotFound)) return false;
  return Fail(origin.error());
}

}  // namespace nolvo::app
