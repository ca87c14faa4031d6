// The two folder bindings files: trigger-folders.yaml (which local folder is bound to which trigger, and whether
// the binding is switched on) and exporter-folders.yaml (the same for exporters, and whether every task of the
// project is exported). Names and statuses come from the service and the agents at run time; the files keep only
// the binding. Each kind is a codec for the shared bindings file (bindings_file.h); threads as there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "stores/bindings_file.h"
#include "util/error.h"

namespace nolvo::stores {

inline const Error ErrTriggerNotFound = Error::Sentinel("trigger not found");
inline const Error ErrExporterNotFound = Error::Sentinel("exporter not found");

inline constexpr std::string_view kTriggerFoldersFileName = "trigger-folders.yaml";
inline constexpr std::string_view kExporterFoldersFileName = "exporter-folders.yaml";

struct TriggerFoldersCodec {
  using Record = domain::Trigger;
  struct Entry {
    BindingKeys keys;
  };
  static constexpr BindingsFileNames kNames{kTriggerFoldersFileName, "stores.triggerFoldersConfig",
                                            "stores.serialisableTrigger", "triggers"};
  static const Error& NotFound() { return ErrTriggerNotFound; }

  static Result<Entry> ReadEntry(const YAML::Node& node);
  static Result<domain::TriggerId> ParseId(std::string_view projectId, std::string_view id) {
    return domain::NewTriggerIdFrom(projectId, id);
  }
  // An enabled binding is Running until its agent says otherwise, a disabled one Idle.
  static void Finish(Record& record, const Entry& entry);
  static std::string RenderEntry(const Record& record);
};

// Besides the shared keys: whether every task of the project is exported ("exportAllTasks", written only when
// set), and a status that is always written as 0 (the status is the agent's, never the file's).
struct ExporterFoldersCodec {
  using Record = domain::Exporter;
  struct Entry {
    BindingKeys keys;
    bool ExportAllTasks = false;
    std::int64_t Status = 0;
  };
  static constexpr BindingsFileNames kNames{kExporterFoldersFileName, "stores.foldersConfig",
                                            "stores.serialisableFolder", "exporters"};
  static const Error& NotFound() { return ErrExporterNotFound; }

  static Result<Entry> ReadEntry(const YAML::Node& node);
  static Result<domain::ExporterId> ParseId(std::string_view projectId, std::string_view id) {
    return domain::NewExporterIdFrom(projectId, id);
  }
  // An enabled binding is Running until its agent says otherwise; a disabled one takes the file's status.
  static void Finish(Record& record, const Entry& entry);
  static std::string RenderEntry(const Record& record);
};

using TriggerStore = BindingStore<domain::Trigger>;
using FSTriggerStore = BindingsFile<TriggerFoldersCodec>;
using ExporterStore = BindingStore<domain::Exporter>;
using FSExporterStore = BindingsFile<ExporterFoldersCodec>;

}  // namespace nolvo::stores
