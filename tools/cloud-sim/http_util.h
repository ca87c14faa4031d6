// Small pieces of HTTP handling shared by the simulator's routes.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace nolvo::cloudsim {

void SendJson(httplib::Response& res, int status, const nlohmann::json& body);
// The service's error body: {"message": ...}.
void SendMessage(httplib::Response& res, int status, std::string_view message);

// Decodes a query component: "%XX" escapes, and "+" as a blank.
std::string QueryUnescape(std::string_view text);
// "a=1&b=2" into decoded pairs, in order.
std::vector<std::pair<std::string, std::string>> ParseFormEncoded(std::string_view text);

std::string Base64Decode(std::string_view text);

}  // namespace nolvo::cloudsim
