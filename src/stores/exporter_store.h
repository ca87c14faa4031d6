// The folder bindings of exporters (exporter-folders.yaml in the configuration directory): which local folder
// receives the exports of which exporter of the service, whether every task of the project is exported, and
// whether the binding is switched on.
//
// Any thread may call the operations; the store's mutex serialises them, load and save included. Records handed
// out are copies.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/app_directory.h"
#include "domain/records.h"
#include "util/error.h"

namespace nolvo::stores {

inline const Error ErrExporterNotFound = Error::Sentinel("exporter not found");

inline constexpr std::string_view kExporterFoldersFileName = "exporter-folders.yaml";

// What the exporter service needs of a binding store.
class ExporterStore {
 public:
  virtual ~ExporterStore() = default;
  virtual Status CreateOrUpdate(const domain::Exporter& exporter) = 0;
  virtual Result<domain::Exporter> Get(const domain::ExporterId& id) = 0;
  virtual Result<std::vector<domain::Exporter>> List() = 0;
};

class FSExporterStore : public ExporterStore {
 public:
  // Nothing is read until the first operation.
  explicit FSExporterStore(config::AppDirectory appDir) : appDir_(std::move(appDir)) {}

  // A copy of every binding, in file order.
  Result<std::vector<domain::Exporter>> List() override;
  // The binding with the whole id (project and exporter), or ErrExporterNotFound.
  Result<domain::Exporter> Get(const domain::ExporterId& id) override;
  // Replaces the binding with the same id in place, or appends it; then rewrites the file. The change stays in
  // memory even when the write fails.
  Status CreateOrUpdate(const domain::Exporter& exporter) override;

 private:
  Status ensureLoaded();
  Status saveToFile();

  config::AppDirectory appDir_;
  std::mutex mu_;
  bool loaded_ = false;
  std::vector<domain::Exporter> exporters_;
};

// The bindings read from the text of exporter-folders.yaml; "exporters file is not valid yaml: ..." or an id's
// parse error.
Result<std::vector<domain::Exporter>> ParseExporterFolders(std::string_view text);
// The file's text for the bindings.
std::string RenderExporterFolders(const std::vector<domain::Exporter>& exporters);

}  // namespace nolvo::stores
