// Reading and writing the agent's small YAML configuration files. The files are written as text of our own
// making, because their layout (indentation, quoting of empty and ambiguous strings) must stay the one earlier
// releases wrote; they are read with yaml-cpp, which accepts any valid layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "util/error.h"

namespace nolvo::config::yaml {

// A string as a YAML scalar that every reader takes back as the same string: plain where that is unambiguous;
// double-quoted when plain text would read as something else (empty, null, a boolean, a number, a date) or holds
// characters that need escapes; single-quoted when only YAML's indicators stand in the way.
std::string Scalar(std::string_view text);

// The one document of a configuration file. Text without any document fails with "EOF", a syntax error with the
// parser's "yaml: line N: ..." message.
Result<YAML::Node> ParseDocument(std::string_view text);

// The value under `key` of a mapping, converted; nullopt when the key is missing or null. A value of the wrong
// kind fails with "yaml: unmarshal errors: line N: cannot unmarshal ...".
Result<std::optional<std::string>> StringField(const YAML::Node& map, std::string_view key);
Result<std::optional<bool>> BoolField(const YAML::Node& map, std::string_view key);
// True when the mapping has the key, whatever its value (null included).
bool HasKey(const YAML::Node& map, std::string_view key);
Result<std::optional<std::int64_t>> IntField(const YAML::Node& map, std::string_view key);

// Null or a mapping; anything else fails like a value of the wrong kind, naming `type`.
Status ExpectMapping(const YAML::Node& node, std::string_view type);
// Null or a sequence.
Status ExpectSequence(const YAML::Node& node, std::string_view type);

// The whole file, or nullopt when nothing exists at the path. The existence test's and the open's errors are
// returned unchanged.
Result<std::optional<std::string>> ReadConfigFile(const std::string& path);

}  // namespace nolvo::config::yaml
