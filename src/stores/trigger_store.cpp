/*
 * Keeps trigger bindings in memory and mirrors them to a YAML file. The first operation loads the
 * file through ensureLoaded, which parses the text into entries and then into triggers; later ones
 * work on triggers_ alone, so an edit made to the file afterwards is not noticed and the next Set
 * overwrites it. Set changes the list and renders all of it again. The public operations take mu_
 * before they call the two private helpers, which rely on it being held.
 */
#include "stores/trigger_store.h"

#include "fs/atomic_write.h"
#include "config/yaml_file.h"

namespace nolvo::stores {

namespace yaml = config::yaml;

namespace {

// One entry of the file as written.
struct SerialisableTrigger {
  std::string TriggerId, ProjectId, FolderPath;
  bool Enabled = true;
};

// A missing text field becomes an empty string here instead of an error; whether an empty id is
// acceptable is left to NewTriggerIdFrom later.
Result<SerialisableTrigger> ReadEntry(const YAML::Node& entry) {
  if (auto ok = yaml::ExpectMapping(entry, "stores.serialisableTrigger"); !ok) return Fail(ok.error());
  auto triggerId = yaml::StringField(entry, "triggerId");
  auto projectId = yaml::StringField(entry, "projectId");
  auto folder = yaml::StringField(entry, "folderPath");
  for (const auto* field : {&triggerId, &projectId, &folder}) {
    if (!*field) return Fail(field->error());
  }
  auto enabled = yaml::BoolField(entry, "enabled");
  if (!enabled) return Fail(enabled.error());
  // Bindings written before the switch existed are on; a key that is present but empty ("enabled: ~") is off.
  const bool on = yaml::HasKey(entry, "enabled") ? enabled->value_or(false) : true;
  return SerialisableTrigger{triggerId->value_or(""), projectId->value_or(""), folder->value_or(""),
                             on};
}

}  // namespace

Result<std::vector<domain::Trigger>> ParseTriggerFolders(std::string_view text) {
  auto invalid = [](const Error& cause) { return Fail("triggers file is not valid yaml: {}", cause.Text()); };
  auto doc = yaml::ParseDocument(text);
  if (!doc) return invalid(doc.error());
  const YAML::Node& root = *doc;
  if (auto ok = yaml::ExpectMapping(root, "stores.triggerFoldersConfig"); !ok) return invalid(ok.error());
  // Only a map is indexed; any other root that passed the check gets a null node, which the loop
  // below skips.
  const YAML::Node folders = root.IsMap() ? root["folders"] : YAML::Node();
  if (auto ok = yaml::ExpectSequence(folders, "[]stores.serialisableTrigger"); !ok) return invalid(ok.error());

  // The whole document is decoded before any id is parsed, so a YAML fault wins over a bad id.
  std::vector<SerialisableTrigger> entries;
  if (folders.IsSequence()) {
    for (const auto& node : folders) {
      auto entry = ReadEntry(node);
      if (!entry) return invalid(entry.error());
      entries.push_back(std::move(*entry));
    }
  }
  std::vector<domain::Trigger> triggers;
  triggers.reserve(entries.size());
  for (const auto& entry : entries) {
    // One bad id fails the whole load, and its error goes out without the "not valid yaml" prefix.
    auto id = domain::NewTriggerIdFrom(entry.ProjectId, entry.TriggerId);
    if (!id) return Fail(id.error());
    domain::Trigger trigger;
    trigger.ID = *id;
    trigger.Folder = entry.FolderPath;
    trigger.Enabled = entry.Enabled;
    // The file holds no status, so it is derived from the switch: "enabled: false" loads as Idle,
    // true as Running.
    trigger.Status = entry.Enabled ? domain::StatusType::Running : domain::StatusType::Idle;
    triggers.push_back(std::move(trigger));
  }
  return triggers;
}

std::string RenderTriggerFolders(const std::vector<domain::Trigger>& triggers) {
  // A bare "folders:" would read back as null, not as an empty sequence.
  if (triggers.empty()) return "folders: []\n";
  std::string out = "folders:\n";
  for (const auto& t : triggers) {
    // Four spaces plus "- " put this key at column six, where the six-space lines below must align
    // to belong to the same entry.
    out += "    - triggerId: " + yaml::Scalar(t.ID.TriggerId.String()) + "\n";
    out += "      projectId: " + yaml::Scalar(t.ID.ProjectId.String()) + "\n";
    out += "      folderPath: " + yaml::Scalar(t.Folder) + "\n";
    out += std::string("      enabled: ") + (t.Enabled ? "true" : "false") + "\n";
  }
  return out;
}

// loaded_ is set only after success, so a failed read or parse is tried again by the next
// operation. When there is no text, the list stays empty and counts as loaded.
Status FSTriggerStore::ensureLoaded() {
  if (loaded_) return Ok();
  auto text = yaml::ReadConfigFile(appDir_.ConfigFilePath(kTriggerFoldersFileName));
  if (!text) return Fail(text.error());
  if (*text) {
    auto triggers = ParseTriggerFolders(**text);
    if (!triggers) return Fail(triggers.error());
    triggers_ = std::move(*triggers);
  }
  loaded_ = true;
  return Ok();
}

Status FSTriggerStore::saveToFile() {
  if (auto written = fs::WriteFileAtomically(appDir_.ConfigFilePath(kTriggerFoldersFileName),
                                             RenderTriggerFolders(triggers_), 0666);
      !written)
    return Fail("could not write configuration: {}", written.error().Text());
  return Ok();
}

Result<std::vector<domain::Trigger>> FSTriggerStore::List() {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
  return triggers_;
}

Result<domain::Trigger> FSTriggerStore::Get(const domain::TriggerId& id) {
  std::lock_guard lock(mu_);
  if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
  // Parsing does not reject duplicate ids; Get and Set both use the first match, so they agree on
  // the entry.
  for (const auto& t : triggers_) {
    if (t.ID == id) return t;
  }
  return Fail(ErrTriggerNotFound);
}

Status FSTriggerStore::Set(const domain::Trigger& trigger) {
  std::lock_guard lock(mu_);
  // Returning here keeps a file that could not be loaded from being replaced by a list holding
  // only this trigger.
  if (auto loaded = ensureLoaded(); !loaded) return loaded;
  bool replaced = false;
  for (auto& t : triggers_) {
    if (t.ID == trigger.ID) {
      t = trigger;
      replaced = true;
      break;
    }
  }
  if (!replaced) triggers_.push_back(trigger);
  return saveToFile();
}

}  // namespace nolvo::stores
