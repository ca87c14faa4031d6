/*
 * Translates between the page's posted JSON and the scripts that are run in the page.
 * ParseBridgeCall checks the envelope of a call and leaves its arguments as JSON text, while
 * AnswerScript and EventScript build the replies, passing each inserted value through Encode.
 */
#include "gui/bridge_protocol.h"

#include <fmt/format.h>

namespace nolvo::gui {

namespace {

// ASCII only: line and paragraph separators and every other non-ASCII character travel as \u escapes.
std::string Encode(const nlohmann::json& value) {
  // Compact output with ASCII escaping; invalid UTF-8 is replaced instead of making dump throw.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<BridgeCall> ParseBridgeCall(std::string_view messageJson) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests.
  const auto message = nlohmann::json::parse(messageJson, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return Fail("bridge message is not a JSON object");
  const auto id = message.find("id");
  if (id == message.end() || !(id->is_number() || id->is_string())) return Fail("bridge message has no id");
  const auto operation = message.find("operation");
  if (operation == message.end() || !operation->is_string()) return Fail("bridge message has no operation");
  BridgeCall call{*id, operation->get<std::string>(), "[]"};
  const auto arguments = message.find("arguments");
  // An explicit null counts as no arguments and leaves "[]" in place.
  if (arguments != message.end() && !arguments->is_null()) call.argumentsJson = arguments->dump();
  return call;
}

std::string AnswerScript(const nlohmann::json& id, bool ok, std::string_view body) {
  nlohmann::json value;
  if (ok) {
    // The body is parsed and encoded again, not pasted in: id 7 with body {"a": 1} becomes
    // resolve(7, true, {"a":1}).
    value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) {
      ok = false;
      value = "the operation answered with invalid JSON";
    }
  } else {
    value = std::string(body);
  }
  return fmt::format("window.__nolvoBridge && window.__nolvoBridge.resolve({}, {}, {});", Encode(id),
                     ok ? "true" : "false", Encode(value));
}

std::string EventScript(std::string_view eventName) {
  return fmt::format("window.__nolvoBridge && window.__nolvoBridge.emit({});", Encode(std::string(eventName)));
}

}  // namespace nolvo::gui
