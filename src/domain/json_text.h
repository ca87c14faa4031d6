// The text form of the records' JSON, for everything the program writes (log lines, events, answers to the user
// interface). Called from any thread.
#pragma once

#include <string>

#include "domain/records.h"

namespace nolvo::domain {

// The compact text of `j`. Names may hold any bytes (Linux file names need not be UTF-8): bytes that are not
// UTF-8 become U+FFFD here instead of throwing. Only the text changes; the records keep the real names.
std::string JsonText(const Json& j);

}  // namespace nolvo::domain
