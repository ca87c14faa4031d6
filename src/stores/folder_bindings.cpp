/*
 * Adapts the shared bindings file to triggers and exporters. On loading, ReadEntry decodes the
 * YAML, and Finish later fills in what the shared parser leaves unset once it has stored the id,
 * folder and switch; RenderEntry is the way back to text.
 */
#include "stores/folder_bindings.h"

namespace nolvo::stores {

namespace yaml = config::yaml;

Result<TriggerFoldersCodec::Entry> TriggerFoldersCodec::ReadEntry(const YAML::Node& node) {
  auto keys = ReadBindingKeys(node, kNames.entryType, "triggerId");
  if (!keys) return Fail(keys.error());
  return Entry{std::move(*keys)};
}

void TriggerFoldersCodec::Finish(domain::Trigger& record, const Entry&) {
  // Derived from record.Enabled, so the switch must already have been copied into the record.
  record.Status = record.Enabled ? domain::StatusType::Running : domain::StatusType::Idle;
}

std::string TriggerFoldersCodec::RenderEntry(const domain::Trigger& t) {
  return RenderBindingKeys("triggerId", t.ID.TriggerId, t.ID.ProjectId, t.Folder, "", t.Enabled);
}

Result<ExporterFoldersCodec::Entry> ExporterFoldersCodec::ReadEntry(const YAML::Node& node) {
  auto keys = ReadBindingKeys(node, kNames.entryType, "exporterId");
  if (!keys) return Fail(keys.error());
  // The shared keys are decoded first, so their errors win over those of the exporter's own keys.
  auto exportAll = yaml::BoolField(node, "exportAllTasks");
  if (!exportAll) return Fail(exportAll.error());
  auto status = yaml::IntField(node, "status");
  if (!status) return Fail(status.error());
  return Entry{std::move(*keys), exportAll->value_or(false), status->value_or(0)};
}

void ExporterFoldersCodec::Finish(domain::Exporter& record, const Entry& entry) {
  record.ExportAllTasks = entry.ExportAllTasks;
  record.Status =
      record.Enabled ? domain::StatusType::Running : static_cast<domain::StatusType>(static_cast<int>(entry.Status));
}

std::string ExporterFoldersCodec::RenderEntry(const domain::Exporter& e) {
  // The optional line lands between folderPath and enabled, and status is appended after the
  // switch as the entry's last key.
  return RenderBindingKeys("exporterId", e.ID.ExporterId, e.ID.ProjectId, e.Folder,
                           e.ExportAllTasks ? "      exportAllTasks: true\n" : "", e.Enabled) +
         "      status: 0\n";
}

}  // namespace nolvo::stores
