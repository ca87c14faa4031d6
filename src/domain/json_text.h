// The text form of the records' JSON, for everything the program writes (log lines, events, answers to the user
// interface). Called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "domain/records.h"

namespace nolvo::domain {

// The compact text of `j`. Names may hold any bytes (Linux file names need not be UTF-8): bytes that are not
// UTF-8 become U+FFFD here instead of throwing. Only the text changes; the records keep the real names.
std::string JsonText(const Json& j);

// Writers that append to `out` exactly the text JsonText gives for the tree form, byte for byte, without building
// the tree: the activity log and the file status list answer with one long text of many records.
//
// A string literal with its quotes; control characters escaped and ill-formed UTF-8 replaced as JsonText does.
void AppendJsonText(std::string& out, std::string_view s);
// Whether `s` is well-formed UTF-8, that is whether AppendJsonText writes it without a replacement.
bool IsWellFormedUtf8(std::string_view s);
// An event with all four detail records.
void AppendJsonText(std::string& out, const Event& event);
// About the length of that text (exact for names that need no escapes), to size the buffer once.
std::size_t JsonTextSizeHint(const Event& event);

}  // namespace nolvo::domain
