// Who shows web addresses that the window refuses to load itself: the user's default browser, or, in test
// builds, a program named on the command line that stands in for it.
//
// Threading: openers are called on the GTK main thread.
#pragma once

#include <functional>
#include <string>

#include "logging/logger.h"

namespace nolvo::gui {

using UrlOpener = std::function<void(const std::string& uri)>;

// The desktop's default handler for the address (the browser for http and https); failures are logged.
UrlOpener DefaultBrowserOpener(logging::Logger logger);

// Runs `program` with the address as its only argument, without a shell and without waiting for it.
UrlOpener ProgramOpener(std::string program, logging::Logger logger);

}  // namespace nolvo::gui
