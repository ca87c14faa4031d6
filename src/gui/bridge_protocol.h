// The messages between the interface's script and the window: a call arrives as the JSON object
// {id, operation, arguments} that the page posts to the "bridge" message handler; its answer goes back as a
// call of window.__nolvoBridge.resolve(id, ok, value) and an event as window.__nolvoBridge.emit(name). Every
// text that reaches a script is JSON-encoded here, so no value from an operation can break out of its string.
//
// Threading: plain functions without state; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nolvo::gui {

struct BridgeCall {
  nlohmann::json id;  // a number or a text, returned unchanged with the answer
  std::string operation;
  std::string argumentsJson;  // "[]" when the page sent none
};

// Reads a posted message; an error for anything that is not an object with a number or text "id" and a text
// "operation".
Result<BridgeCall> ParseBridgeCall(std::string_view messageJson);

// The script that settles the page's pending call `id`: with `ok`, `body` is the result as JSON text (an
// invalid one settles the call as failed); otherwise `body` is the error text.
std::string AnswerScript(const nlohmann::json& id, bool ok, std::string_view body);

// The script that raises `eventName` in the page; nothing happens there when the page has no bridge yet.
std::string EventScript(std::string_view eventName);

}  // namespace nolvo::gui
