// The text form in which agent.db keeps points in time, and the forms it reads back. Times are stored as text
// so that older databases, written by earlier releases of the agent, stay readable: "2024-05-01 10:20:30.5+02:00"
// (fraction without trailing zeros and left out when zero; the offset always with a colon, UTC as +00:00).
// The SQL of the stores compares and orders this text, so the form must not change.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/time.h"

namespace nolvo::persistence {

// In the zone the time carries; the zero time is "0001-01-01 00:00:00+00:00".
std::string FormatDbTime(const Time& t);

// Reads, in this order: the long form of a default time rendering ("2024-05-01 10:20:30.5 +0200 CEST", anything
// from the first "m=" on ignored); then, after dropping one trailing "Z": the written form, the same with "T"
// between date and time, either without offset (read as UTC), without fraction, hours and minutes only, and the
// date alone.
Result<Time> ParseDbTime(std::string_view text);

}  // namespace nolvo::persistence
