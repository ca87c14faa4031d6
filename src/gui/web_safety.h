// What the window's web view may load, call and open. The interface lives at one origin of a scheme that only
// this program serves; everything else is either handed to the user's browser (web links) or refused. Pure
// text rules, so that every decision the web view's signal handlers take can be tested without a display.
//
// Threading: plain functions without state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nolvo::gui {

inline constexpr std::string_view kAppScheme = "nolvo";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kEntryUri = "nolvo://app/index.html";

// True for an address of the embedded interface: scheme "nolvo" and exactly the host "app".
bool IsAppUri(std::string_view uri);

enum class NavigationVerdict {
  Allow,          // the embedded interface
  OpenInBrowser,  // an http or https address: the user's default browser shows it
  Refuse,         // anything else (files, data, other schemes, other hosts of ours)
};
NavigationVerdict JudgeNavigation(std::string_view uri);

// The embedded file that an address of the interface names ("/index.html" for the bare origin), without
// query and fragment; nullopt for an address outside the interface.
std::optional<std::string> AssetPathOf(std::string_view uri);

// Sent with every page of the interface: its own scripts, styles, fonts and images only; no frames, no
// plug-ins, no form posts, no inline scripts.
std::string_view ContentSecurityPolicy();

}  // namespace nolvo::gui
