/*
 * Checks a project seed and keeps it in two forms: the JSON itself, with missing ids filled in,
 * and a list of ProjectInfo entries for lookups. FromFile and BuiltIn both go through FromJson,
 * which has to finish its checks before the later code reads members without testing their types.
 * ToWire writes the listing from the JSON, while Find searches the list by canonical key.
 */
#include "project_catalog.h"

#include <fstream>

#include <fmt/format.h>

namespace nolvo::cloudsim {
namespace {

using nlohmann::json;

// The seed's id text in its canonical short form; texts that are no id stay as they are, so a seed can also
// exercise a client's handling of broken ids.
std::string CanonicalKey(const std::string& text) {
  const auto id = ParseSimId(text);
  return id ? id->Short() : text;
}

// Rewrites an id in the requested form for the listing; text that does not parse goes out
// unchanged, in step with CanonicalKey.
std::string WireId(const std::string& text, IdForm form) {
  const auto id = ParseSimId(text);
  return id ? FormatSimId(*id, form) : text;
}

// A missing list, or a missing member of an entry, is accepted. A member that is present must be a
// string, which WireItems and the exporter loop in FromJson rely on when they read it.
std::expected<void, std::string> CheckItems(const json& project, const char* member) {
  if (!project.contains(member)) return {};
  if (!project[member].is_array()) return std::unexpected(fmt::format("\"{}\" must be an array", member));
  for (const json& item : project[member]) {
    if (!item.is_object()) return std::unexpected(fmt::format("every entry of \"{}\" must be an object", member));
    for (const char* key : {"id", "name", "type"}) {
      if (item.contains(key) && !item[key].is_string()) {
        return std::unexpected(fmt::format("\"{}\" of an entry of \"{}\" must be a string", key, member));
      }
    }
  }
  return {};
}

json WireItems(const json& project, const char* member, IdForm form) {
  json items = json::array();
  if (!project.contains(member)) return items;
  // Copies each item on purpose: the id is rewritten in the copy, the stored seed keeps its own
  // text, and members unknown here travel along.
  for (json item : project[member]) {
    if (item.contains("id")) item["id"] = WireId(item["id"].get<std::string>(), form);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::expected<ProjectCatalog, std::string> ProjectCatalog::FromJson(const json& seed) {
  if (!seed.is_object() || !seed.contains("projects") || !seed["projects"].is_array()) {
    return std::unexpected("the seed must be an object with a \"projects\" array");
  }
  ProjectCatalog catalog;
  // The checks and additions below work on this copy, so the caller's seed stays untouched.
  catalog.seed_ = seed;
  for (json& project : catalog.seed_["projects"]) {
    if (!project.is_object()) return std::unexpected("every project must be an object");
    // Generated ids are stored in the seed copy, so they stay the same for the life of the
    // catalog, and the listing shows the same project id that Find accepts.
    if (!project.contains("id")) project["id"] = RandomSimId().Long();
    for (const char* key : {"id", "name"}) {
      if (project.contains(key) && !project[key].is_string()) {
        return std::unexpected(fmt::format("a project's \"{}\" must be a string", key));
      }
    }
    for (const char* member : {"triggers", "exporters"}) {
      // Has to precede the loop below, which calls contains() and assigns members on the
      // assumption that every entry is an object.
      if (auto checked = CheckItems(project, member); !checked) return std::unexpected(checked.error());
      if (!project.contains(member)) continue;
      for (json& item : project[member]) {
        if (!item.contains("id")) item["id"] = RandomSimId().Long();
      }
    }
    if (project.contains("export")) {
      // Only the outer shape of the template is checked here; the entries of "documents" are taken
      // as they are.
      const json& exportTemplate = project["export"];
      if (!exportTemplate.is_object() || !exportTemplate.contains("documents") ||
          !exportTemplate["documents"].is_array()) {
        return std::unexpected("a project's \"export\" must be an object with a \"documents\" array");
      }
    }

    ProjectInfo info;
    info.key = CanonicalKey(project["id"].get<std::string>());
    info.name = project.value("name", "");
    // A single exporter of type "file-system" is enough; a project without exporters keeps the
    // flag false.
    for (const json& exporter : project.value("exporters", json::array())) {
      if (exporter.value("type", "") == "file-system") info.hasFileSystemExporter = true;
    }
    if (project.contains("export")) info.exportTemplate = project["export"];
    catalog.projects_.push_back(std::move(info));
  }
  return catalog;
}

std::expected<ProjectCatalog, std::string> ProjectCatalog::FromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(fmt::format("cannot open seed file '{}'", path));
  // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
  json seed = json::parse(in, nullptr, false);
  if (seed.is_discarded()) return std::unexpected(fmt::format("seed file '{}' is not valid JSON", path));
  auto catalog = FromJson(seed);
  if (!catalog) return std::unexpected(fmt::format("seed file '{}': {}", path, catalog.error()));
  return catalog;
}

ProjectCatalog ProjectCatalog::BuiltIn() {
  const json seed = {
      {"projects",
       json::array({
           {{"id", "8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4"},
            {"name", "Demo project"},
            {"triggers", json::array({
                             {{"id", "c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01"}, {"name", "Default"}, {"type", "file-system"}},
                             {{"id", "45c48cce-2e2d-4fbd-8a3c-7b1e9d0f2a11"}, {"name", "Email inbox"}, {"type", "email"}},
                         })},
            {"exporters", json::array({
                              {{"id", "d3d94468-02a4-4e5b-9c7f-6a8b0c1d2e31"}, {"name", "Default"}, {"type", "file-system"}},
                              {{"id", "6512bd43-d9ca-4a6e-8b1f-2c3d4e5f6a41"}, {"name", "Webhook"}, {"type", "webhook"}},
                          })}},
           {{"id", "c20ad4d7-6fe9-4759-8aa2-7b9c0d1e2f51"},
            {"name", "Mailroom"},
            {"triggers", json::array({
                             {{"id", "aab32389-22bc-425a-8e6f-0a1b2c3d4e61"}, {"name", "API upload"}, {"type", "api"}},
                         })},
            {"exporters", json::array()}},
       })}};
  // Dereferenced without a check, so any change to the literal above must still pass FromJson.
  return *FromJson(seed);
}

// Builds each project from four members only, so an "export" template never reaches the listing.
// Missing triggers or exporters appear as empty arrays.
json ProjectCatalog::ToWire(IdForm form) const {
  json projects = json::array();
  for (const json& project : seed_["projects"]) {
    projects.push_back({{"id", WireId(project["id"].get<std::string>(), form)},
                        {"name", project.value("name", "")},
                        {"triggers", WireItems(project, "triggers", form)},
                        {"exporters", WireItems(project, "exporters", form)}});
  }
  return {{"projects", std::move(projects)}};
}

// Brings the text into the same canonical form as the stored keys, so long and short forms meet;
// text that is no id must match exactly. If two projects share an id, the first one in the seed is
// found. The result is a copy, independent of the catalog.
std::optional<ProjectInfo> ProjectCatalog::Find(std::string_view idText) const {
  const std::string key = CanonicalKey(std::string(idText));
  for (const ProjectInfo& project : projects_) {
    if (project.key == key) return project;
  }
  return std::nullopt;
}

}  // namespace nolvo::cloudsim
