/*
 * Builds the callbacks that pass an address to something outside the window. Each keeps its own
 * logger, and ProgramOpener its program name too, so neither depends on the caller's variables; a
 * failed launch shows up only as a warning, since callbacks return nothing.
 */
#include "gui/url_opener.h"

#include <gio/gio.h>

namespace nolvo::gui {

UrlOpener DefaultBrowserOpener(logging::Logger logger) {
  return [logger = std::move(logger)](const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
      logger.Warn("could not open the address in the default browser",
                  {logging::F("url", uri), logging::F("error", std::string(err != nullptr ? err->message : ""))});
      g_clear_error(&err);
    }
  };
}

UrlOpener ProgramOpener(std::string program, logging::Logger logger) {
  return [program = std::move(program), logger = std::move(logger)](const std::string& uri) {
    gchar* argv[] = {const_cast<gchar*>(program.c_str()), const_cast<gchar*>(uri.c_str()), nullptr};
    GError* err = nullptr;
    // The search flag lets a bare program name be found through PATH.
    if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
      logger.Warn("could not run the address opener",
                  {logging::F("url", uri), logging::F("error", std::string(err != nullptr ? err->message : ""))});
      g_clear_error(&err);
    }
  };
}

}  // namespace nolvo::gui
