/*
 * Reads and writes the part of a binding entry that triggers and exporters share, with the caller
 * naming the id key. A text field without a value reads as "", and the id texts are left unparsed
 * for the codec's ParseId.
 */
#include "stores/bindings_file.h"

namespace nolvo::stores {

namespace yaml = config::yaml;

Result<BindingKeys> ReadBindingKeys(const YAML::Node& entry, std::string_view entryType, std::string_view idKey) {
  if (auto ok = yaml::ExpectMapping(entry, entryType); !ok) return Fail(ok.error());
  auto id = yaml::StringField(entry, idKey);
  auto projectId = yaml::StringField(entry, "projectId");
  auto folder = yaml::StringField(entry, "folderPath");
  for (const auto* field : {&id, &projectId, &folder}) {
    if (!*field) return Fail(field->error());
  }
  auto enabled = yaml::BoolField(entry, "enabled");
  if (!enabled) return Fail(enabled.error());
  // The decoded value alone would turn a missing key into false, so HasKey is asked first to give
  // such an entry its default of true.
  const bool on = yaml::HasKey(entry, "enabled") ? enabled->value_or(false) : true;
  return BindingKeys{id->value_or(""), projectId->value_or(""), folder->value_or(""), on};
}

std::string RenderBindingKeys(std::string_view idKey, const domain::EntityId& id, const domain::EntityId& projectId,
                              const std::string& folder, std::string_view middle, bool enabled) {
  std::string out = "    - " + std::string(idKey) + ": " + yaml::Scalar(id.String()) + "\n";
  out += "      projectId: " + yaml::Scalar(projectId.String()) + "\n";
  out += "      folderPath: " + yaml::Scalar(folder) + "\n";
  // `middle` goes in verbatim, so it must bring its own six-space indent and closing newline, or
  // be empty.
  out += middle;
  out += std::string("      enabled: ") + (enabled ? "true" : "false") + "\n";
  return out;
}

}  // namespace nolvo::stores
