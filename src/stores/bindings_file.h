// A folder bindings file in the configuration directory: a YAML document whose one key, "folders", holds the list
// of bindings (which local folder serves which trigger or exporter of the service). The list's handling is the
// same for every kind; what an entry holds, how it reads and how it is written is its kind's codec (see
// folder_bindings.h).
//
// Any thread may call the operations; the file's mutex serialises them, load and save included. Records handed
// out are copies.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/app_directory.h"
#include "config/yaml_file.h"
#include "domain/entity_id.h"
#include "fs/atomic_write.h"
#include "util/error.h"

namespace nolvo::stores {

// What a configuration service needs of its bindings.
template <typename Record>
class BindingStore {
 public:
  using Id = decltype(Record::ID);

  virtual ~BindingStore() = default;
  virtual Result<Record> Get(const Id& id) = 0;
  virtual Result<std::vector<Record>> List() = 0;
  // Replaces the binding with the same id in place, or appends it.
  virtual Status Set(const Record& record) = 0;
};

// What names a bindings file: its file name, the document and entry types that decoding errors name, and what the
// file holds for the "not valid yaml" error.
struct BindingsFileNames {
  std::string_view fileName, documentType, entryType, what;
};

// The keys every entry has, as read; the codec turns the id texts into the record's id.
struct BindingKeys {
  std::string Id, ProjectId, FolderPath;
  bool Enabled = true;
};

// The id, project, folder and switch keys of one entry (a mapping of type `entryType`, its own id under `idKey`).
// Bindings written before the switch existed are on; a key that is present but empty ("enabled: ~") is off.
Result<BindingKeys> ReadBindingKeys(const YAML::Node& entry, std::string_view entryType, std::string_view idKey);
// An entry as written: the id, project and folder keys, then `middle`, then the switch.
std::string RenderBindingKeys(std::string_view idKey, const domain::EntityId& id, const domain::EntityId& projectId,
                              const std::string& folder, std::string_view middle, bool enabled);

// A codec names its record (`Record`), its entry as read (`Entry`, with the common `keys`), its file (`kNames`)
// and the not-found error (`NotFound()`); it reads an entry (`ReadEntry`), parses its id (`ParseId`), sets the
// record's own fields (`Finish`) and writes one (`RenderEntry`).

// The bindings read from the file's text; "<what> file is not valid yaml: ..." or an id's parse error.
template <typename Codec>
Result<std::vector<typename Codec::Record>> ParseBindings(std::string_view text) {
  auto invalid = [](const Error& cause) {
    return Fail("{} file is not valid yaml: {}", Codec::kNames.what, cause.Text());
  };
  auto doc = config::yaml::ParseDocument(text);
  if (!doc) return invalid(doc.error());
  const YAML::Node& root = *doc;
  if (auto ok = config::yaml::ExpectMapping(root, Codec::kNames.documentType); !ok) return invalid(ok.error());
  const YAML::Node folders = root.IsMap() ? root["folders"] : YAML::Node();
  if (auto ok = config::yaml::ExpectSequence(folders, std::string("[]") + std::string(Codec::kNames.entryType)); !ok)
    return invalid(ok.error());

  // The whole document is decoded before any id is parsed, so a YAML fault wins over a bad id.
  std::vector<typename Codec::Entry> entries;
  // A map without the key answers an undefined node, whose kind cannot be asked.
  if (folders.IsDefined() && folders.IsSequence()) {
    for (const auto& node : folders) {
      auto entry = Codec::ReadEntry(node);
      if (!entry) return invalid(entry.error());
      entries.push_back(std::move(*entry));
    }
  }
  std::vector<typename Codec::Record> records;
  records.reserve(entries.size());
  for (const auto& entry : entries) {
    auto id = Codec::ParseId(entry.keys.ProjectId, entry.keys.Id);
    if (!id) return Fail(id.error());
    typename Codec::Record record;
    record.ID = *id;
    record.Folder = entry.keys.FolderPath;
    record.Enabled = entry.keys.Enabled;
    Codec::Finish(record, entry);
    records.push_back(std::move(record));
  }
  return records;
}

// The file's text for the bindings.
template <typename Codec>
std::string RenderBindings(const std::vector<typename Codec::Record>& records) {
  if (records.empty()) return "folders: []\n";
  std::string out = "folders:\n";
  for (const auto& record : records) out += Codec::RenderEntry(record);
  return out;
}

template <typename Codec>
class BindingsFile : public BindingStore<typename Codec::Record> {
 public:
  using Record = typename Codec::Record;
  using Id = typename BindingStore<Record>::Id;

  // Nothing is read until the first operation.
  explicit BindingsFile(config::AppDirectory appDir) : appDir_(std::move(appDir)) {}

  // A copy of every binding, in file order.
  Result<std::vector<Record>> List() override {
    std::lock_guard lock(mu_);
    if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
    return records_;
  }

  // The binding with the whole id (project and trigger or exporter), or the codec's not-found error.
  Result<Record> Get(const Id& id) override {
    std::lock_guard lock(mu_);
    if (auto loaded = ensureLoaded(); !loaded) return Fail(loaded.error());
    for (const auto& record : records_) {
      if (record.ID == id) return record;
    }
    return Fail(Codec::NotFound());
  }

  // Replaces the binding with the same id in place, or appends it; then rewrites the file. The change stays in
  // memory even when the write fails.
  Status Set(const Record& record) override {
    std::lock_guard lock(mu_);
    if (auto loaded = ensureLoaded(); !loaded) return loaded;
    bool replaced = false;
    for (auto& r : records_) {
      if (r.ID == record.ID) {
        r = record;
        replaced = true;
        break;
      }
    }
    if (!replaced) records_.push_back(record);
    return saveToFile();
  }

 private:
  Status ensureLoaded() {
    if (loaded_) return Ok();
    auto text = config::yaml::ReadConfigFile(appDir_.ConfigFilePath(Codec::kNames.fileName));
    if (!text) return Fail(text.error());
    if (*text) {
      auto records = ParseBindings<Codec>(**text);
      if (!records) return Fail(records.error());
      records_ = std::move(*records);
    }
    loaded_ = true;
    return Ok();
  }

  Status saveToFile() {
    if (auto written = fs::WriteFileAtomically(appDir_.ConfigFilePath(Codec::kNames.fileName),
                                               RenderBindings<Codec>(records_), 0666);
        !written)
      return Fail("could not write configuration: {}", written.error().Text());
    return Ok();
  }

  config::AppDirectory appDir_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<Record> records_;
};

}  // namespace nolvo::stores
