// The projects the simulated service offers, read from a seed file or built in. The seed has the shape of the
// projects listing ("projects" with "id", "name", "triggers", "exporters"; items with "id", "name", "type" and any
// other members, which are passed through), plus an optional "export" member per project that overrides how
// exports of its tasks look (see ExportBuilder).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim_id.h"

namespace nolvo::cloudsim {

struct ProjectInfo {
  // The short form of the project's id (or the seed's text as it stands when it is no valid id); tasks carry it
  // as their "project_id", because clients match tasks to projects by the short form.
  std::string key;
  std::string name;
  bool hasFileSystemExporter = false;
  // The project's "export" template, when the seed gives one.
  std::optional<nlohmann::json> exportTemplate;
};

class ProjectCatalog {
 public:
  static std::expected<ProjectCatalog, std::string> FromJson(const nlohmann::json& seed);
  static std::expected<ProjectCatalog, std::string> FromFile(const std::string& path);
  // A demo project with a file-system trigger named "Default", an e-mail trigger, a file-system exporter and a
  // webhook exporter, and a second project that has nothing for a file-system client.
  static ProjectCatalog BuiltIn();

  // The answer of the projects listing, ids written in the given form (unparsable seed ids as they stand).
  nlohmann::json ToWire(IdForm form) const;
  // The seed as loaded, for the control interface.
  const nlohmann::json& Seed() const { return seed_; }

  // Looks a project up by its id in either text form.
  std::optional<ProjectInfo> Find(std::string_view idText) const;

 private:
  nlohmann::json seed_;
  std::vector<ProjectInfo> projects_;
};

}  // namespace nolvo::cloudsim
