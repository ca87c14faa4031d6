/*
 * Keeps the exporter bindings in memory and mirrors them to a YAML file. The first operation loads
 * the file through ParseExporterFolders; once that has succeeded, reads are answered from the
 * list, and an update changes the list and rewrites the whole file through RenderExporterFolders.
 * One mutex covers the list, the loaded flag and the file access, and the private load and save
 * helpers rely on their caller holding it.
 */
#include "stores/exporter_store.h"

#include "fs/atomic_write.h"
#include "config/yaml_file.h"

namespace nolvo::stores {

namespace yaml = config::yaml;

namespace {

// One entry of the file as written.
struct SerialisableFolder {
  std::string ExporterId, ProjectId, FolderPath;
  bool ExportAllTasks = false;
  bool Enabled = true;
  std::int64_t Status = 0;
};

// Decodes one entry without judging its ids: a text without a value becomes "", an exportAllTasks
// without one false and a status without one 0. The first check that fails ends the entry with its
// error.
Result<SerialisableFolder> ReadEntry(const YAML::Node& entry) {
  if (auto ok = yaml::ExpectMapping(entry, "stores.serialisableFolder"); !ok) return Fail(ok.error());
  auto exporterId = yaml::StringField(entry, "exporterId");
  auto projectId = yaml::StringField(entry, "projectId");
  auto folder = yaml::StringField(entry, "folderPath");
  for (const auto* field : {&exporterId, &projectId, &folder}) {
    if (!*field) return Fail(field->error());
  }
  auto exportAll = yaml::BoolField(entry, "exportAllTasks");
  auto enabled = yaml::BoolField(entry, "enabled");
  for (const auto* field : {&exportAll, &enabled}) {
    if (!*field) return Fail(field->error());
  }
  auto status = yaml::IntField(entry, "status");
  if (!status) return Fail(status.error());
  // Bindings written before the switch existed are on; a key that is present but empty ("enabled: ~") is off.
  const bool on = yaml::HasKey(entry, "enabled") ? enabled->value_or(false) : true;
  return SerialisableFolder{exporterId->value_or(""),   projectId->value_or(""), folder->value_or(""),
                            exportAll->value_or(false), on, status->value_or(0)};
}

}  // namespace

// The result is all or nothing: one bad entry or id fails the whole text, so no partial list can
// be loaded and later written back over the file.
Result<std::vector<domain::Exporter>> ParseExporterFolders(std::string_view text) {
  auto invalid = [](const Error& cause) { return Fail("exporters file is not valid yaml: {}", cause.Text()); };
  auto doc = yaml::ParseDocument(text);
  if (!doc) return invalid(doc.error());
  const YAML::Node& root = *doc;
  if (auto ok = yaml::ExpectMapping(root, "stores.foldersConfig"); !ok) return invalid(ok.error());
  const YAML::Node folders = root.IsMap() ? root["folders"] : YAML::Node();
  if (auto ok = yaml::ExpectSequence(folders, "[]stores.serialisableFolder"); !ok) return invalid(ok.error());

  // The whole document is decoded before any id is parsed, so a YAML fault wins over a bad id.
  std::vector<SerialisableFolder> entries;
  if (folders.IsSequence()) {
    for (const auto& node : folders) {
      auto entry = ReadEntry(node);
      if (!entry) return invalid(entry.error());
      entries.push_back(std::move(*entry));
    }
  }
  std::vector<domain::Exporter> exporters;
  exporters.reserve(entries.size());
  for (const auto& entry : entries) {
    auto id = domain::NewExporterIdFrom(entry.ProjectId, entry.ExporterId);
    if (!id) return Fail(id.error());
    domain::Exporter exporter;
    exporter.ID = *id;
    exporter.Folder = entry.FolderPath;
    exporter.ExportAllTasks = entry.ExportAllTasks;
    exporter.Enabled = entry.Enabled;
    // The file's status counts only for a disabled binding: with "status: 2", an enabled entry
    // becomes Running and a disabled one gets the StatusType of value 2.
    exporter.Status =
        entry.Enabled ? domain::StatusType::Running : static_cast<domain::StatusType>(static_cast<int>(entry.Status));
    exporters.push_back(std::move(exporter));
  }
  return exporters;
}

std::string RenderExporterFolders(const std::vector<domain::Exporter>& exporters) {
  // The empty list is written as an explicit empty sequence, since a bare "folders:" would be a
  // YAML null.
  if (exporters.empty()) return "folders: []\n";
  std::string out = "folders:\n";
  for (const auto& e : exporters) {
    out += "    - exporterId: " + yaml::Scalar(e.ID.ExporterId.String()) + "\n";
    out += "      projectId: " + yaml::Scalar(e.ID.ProjectId.String()) + "\n";
    out += "      folderPath: " + yaml::Scalar(e.Folder) + "\n";
    // Left out when false, because ReadEntry takes a missing key as false.
    if (e.ExportAllTasks) out += "      exportAllTasks: true\n";
    out += std::string("      enabled: ") + (e.Enabled ? "true" : "false") + "\n";
    // The status is the agent's, never the file's.
    out += "      status: 0\n";
  }
  return out;
}

// loaded_ is set only after full success, so a failed read or parse is tried again by the next
// operation. When there is no text to parse, the list stays empty and counts as loaded.
Status FSExporterStore::ensureLoaded() {
  if (loaded_) return Ok();
  auto text = yaml::ReadConfigFile(appDir_.ConfigFilePath(kExporterFoldersFileName));
  if (!text) return Fail(text.error());
  if (*text) {
    auto exporters = ParseExporterFolders(**text);
    if (!exporters) return Fail(exporters.error());
    exporters_ = std::move(*exporters);
  }
  loaded_ = true;
  return Ok();
}

Status FSExporterStore::saveToFile() {
  if (auto written = fs::WriteFileAtomically(appDir_.ConfigFilePath(kExporterFoldersFileName),
                                             RenderExporterFolders(exporters_), 0666);
      !written)
    return Fail("could not write configuration: {}", written.error().Text());
  return Ok();
}

Result<std::vector<domain::Exporter>> FSExporterStore::List() {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
  return exporters_;
}

Result<domain::Exporter> FSExporterStore::Get(const domain::ExporterId& id) {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
  for (const auto& e : exporters_) {
    if (e.ID == id) return e;
  }
  return Fail(ErrExporterNotFound);
}

Status FSExporterStore::CreateOrUpdate(const domain::Exporter& exporter) {
  std::lock_guard lock(mu_);
  // Giving up here keeps a file that could not be read or parsed from being overwritten with a
  // list that lacks its bindings.
  if (auto loaded = ensureLoaded(); !loaded) return loaded;
  bool replaced = false;
  for (auto& e : exporters_) {
    if (e.ID == exporter.ID) {
      // Assigning in place keeps the entry's position in the file. The whole record is replaced in
      // memory, its status included, though that status is not written.
      e = exporter;
      replaced = true;
      break;
    }
  }
  if (!replaced) exporters_.push_back(exporter);
  return saveToFile();
}

}  // namespace nolvo::stores
