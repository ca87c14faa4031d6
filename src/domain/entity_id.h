// The identifier of every object the agent exchanges with the service or stores: a 128-bit UUID written
// everywhere in its 22-character short form (URL-safe base64 without padding), read in either form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nolvo::domain {

inline const Error ErrInvalidEntityId = Error::Sentinel("invalid entity ID");

struct EntityId {
  std::array<std::uint8_t, 16> Uuid{};

  std::string String() const;      // short form
  void AppendString(std::string& out) const;  // the short form appended to `out`
  std::string LongString() const;  // hyphenated lower-case UUID
  bool IsZero() const;

  // Reads a short form only; on failure returns ErrInvalidEntityId and keeps the previous value.
  Status initFromString(std::string_view text);

  static EntityId NewRandom();  // version 4

  friend auto operator<=>(const EntityId&, const EntityId&) = default;
  friend bool operator==(const EntityId&, const EntityId&) = default;
};

// Reads either form: a text that contains the UUID pattern is parsed as a UUID, anything else as a short form.
Result<EntityId> NewEntityIdFrom(std::string_view text);

// Parses the UUID texts the UUID parser accepts (32 or 36 hex forms, braces, "urn:uuid:").
Result<EntityId> ParseUuid(std::string_view text);

// JSON carries the short form only.
void to_json(nlohmann::json& j, const EntityId& id);
void to_json(nlohmann::ordered_json& j, const EntityId& id);
// Throws nlohmann::json::exception for a non-string value and std::runtime_error("invalid entity ID") for a bad
// text; use domain::FromJson (records.h) to get these as errors.
void from_json(const nlohmann::json& j, EntityId& id);
void from_json(const nlohmann::ordered_json& j, EntityId& id);

}  // namespace nolvo::domain

template <>
struct std::hash<nolvo::domain::EntityId> {
  std::size_t operator()(const nolvo::domain::EntityId& id) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | id.Uuid[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | id.Uuid[i];
    return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ULL));
  }
};
