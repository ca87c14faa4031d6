// Identifiers as the service hands them out: 16 random bytes with a 22-character URL-safe base64 short form and
// the usual hyphenated UUID long form. Clients put the short form into paths but may send either form, so parsing
// accepts both.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolvo::cloudsim {

struct SimId {
  std::array<std::uint8_t, 16> bytes{};

  std::string Short() const;
  std::string Long() const;

  friend bool operator==(const SimId&, const SimId&) = default;
  friend auto operator<=>(const SimId&, const SimId&) = default;
};

// A random version-4 identifier. Thread-safe.
SimId RandomSimId();

// Reads the short form or any common UUID text (plain 32 digits, hyphenated, in braces, "urn:uuid:" prefixed).
std::optional<SimId> ParseSimId(std::string_view text);

enum class IdForm { Short, Long };

inline std::string FormatSimId(const SimId& id, IdForm form) { return form == IdForm::Short ? id.Short() : id.Long(); }

}  // namespace nolvo::cloudsim
