/*
 * Instantiates the binding service for exporters and supplies the folder check its saves use.
 */
#include "services/exporter_service.h"

#include "fs/directory.h"

namespace nolvo::services {

template class BindingService<ExporterKind>;

// Runs after Save has stored the binding: a refusal leaves it saved and enabled, only skipping the
// start.
Status ExporterKind::CheckFolder(const domain::Exporter& record) {
  if (record.Folder.empty()) return Ok();  // the agent's start names the missing folder
  auto exists = fs::DirectoryOrFileExists(record.Folder);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    return Fail("Exporter '{}' is configured for folder '{}' but that folder does not exist",
                record.ID.ExporterId.String(), record.Folder);
  }
  return Ok();
}

}  // namespace nolvo::services
