/*
 * Reads the project list in two passes: the JSON goes into plain wire structs, then the items are
 * filtered by type and their ids converted into domain ids. The result is all or nothing, so a
 * caller never mistakes a partial list for a full one. The shape of items is checked for every
 * type, their ids only for the file-system type.
 */
#include "client/projects_client.h"

#include <nlohmann/json.hpp>

#include "client/request_builder.h"
#include "net/json_members.h"

namespace nolvo::client {

namespace {

using Json = nlohmann::json;

struct WireItem {
  std::string id, name, type;
};
struct WireProject {
  std::string id, name;
  std::vector<WireItem> triggers, exporters;
};

// Appends only after all three members were read, so a refused item leaves `out` unchanged.
bool ReadItem(const Json& j, std::vector<WireItem>& out) {
  WireItem item;
  if (!net::IsRecord(j) || !net::ReadStringMember(j, "id", item.id) || !net::ReadStringMember(j, "name", item.name) ||
      !net::ReadStringMember(j, "type", item.type)) {
    return false;
  }
  out.push_back(std::move(item));
  return true;
}

std::optional<std::vector<WireProject>> ParseProjects(const std::string& body) {
  const Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !net::IsRecord(json)) return std::nullopt;
  std::vector<WireProject> projects;
  // A callback returning false marks its element as unreadable, which makes the whole answer
  // unreadable rather than dropping that one project.
  const bool read = net::ReadArrayMember(json, "projects", [&](const Json& p) {
    WireProject project;
    if (!net::IsRecord(p) || !net::ReadStringMember(p, "id", project.id) ||
        !net::ReadStringMember(p, "name", project.name) ||
        !net::ReadArrayMember(p, "triggers", [&](const Json& t) { return ReadItem(t, project.triggers); }) ||
        !net::ReadArrayMember(p, "exporters", [&](const Json& e) { return ReadItem(e, project.exporters); })) {
      return false;
    }
    projects.push_back(std::move(project));
    return true;
  });
  if (!read) return std::nullopt;
  return projects;
}

constexpr std::string_view kFileSystemType = "file-system";

}  // namespace

Result<std::vector<domain::Project>> ProjectsClient::List(const Context& ctx) const {
  auto body = ReadAnswerBody(RequestBuilder(ctx, "GET", baseUrl_ + "/projects").issue(*requestSender_));
  if (!body) return Fail(body.error());
  // An empty body is not valid JSON and ends in the error below, not in an empty list.
  auto wire = ParseProjects(*body);
  if (!wire) return Fail("could not parse List Projects response");

  std::vector<domain::Project> projects;
  projects.reserve(wire->size());
  for (const WireProject& p : *wire) {
    // Both lists must hold a vector from the start, since the loops below push through them
    // without testing for null.
    domain::Project project{.ID = p.id, .Name = p.name, .Triggers = std::vector<domain::TriggerSettings>{},
                            .Exporters = std::vector<domain::ExporterSettings>{}};
    for (const WireItem& t : p.triggers) {
      // Skipped before the id is converted, so an id of another type cannot fail the list.
      if (t.type != kFileSystemType) continue;
      // The domain id is made from the project's id and the item's own, so an unreadable project
      // id surfaces here too, and only if the project has a file-system item.
      auto id = domain::NewTriggerIdFrom(p.id, t.id);
      if (!id) return Fail(id.error());
      project.Triggers->push_back({.ID = *id, .Name = t.name});
    }
    for (const WireItem& e : p.exporters) {
      if (e.type != kFileSystemType) continue;
      auto id = domain::NewExporterIdFrom(p.id, e.id);
      if (!id) return Fail(id.error());
      project.Exporters->push_back({.ID = *id, .Name = e.name});
    }
    projects.push_back(std::move(project));
  }
  return projects;
}

}  // namespace nolvo::client
