// The program's window mode: builds the GuiApp over the HeadlessApp and the embedded interface, with the test
// switches of the command line where the build honours them, and runs it until the window closes.
//
// Threading: the main thread.
#pragma once

#include "app/headless_app.h"
#include "commands/params.h"
#include "gui/asset_scheme.h"
#include "util/error.h"

namespace nolvo::gui {

// The interface's files compiled into the program.
AssetLookup EmbeddedAssets();

Status RunWindow(app::HeadlessApp& headlessApp, const commands::Params& params);

}  // namespace nolvo::gui
