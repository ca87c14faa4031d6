/*
 * Connects the embedded file table and the command line to a GuiApp, which lives on the stack
 * until its window closes. A path absent from the table yields nullopt, and the test switches
 * count only where NOLVO_TEST_SWITCHES is defined.
 */
#include "gui/run_window.h"

#include "assets/embedded_files.h"
#include "gui/gui_app.h"

namespace nolvo::gui {

AssetLookup EmbeddedAssets() {
  return [](std::string_view path) -> std::optional<AssetFile> {
    const assets::EmbeddedFile* file = assets::FindEmbeddedFile(path);
    if (file == nullptr) return std::nullopt;
    return AssetFile{file->contentType, std::as_bytes(std::span(file->bytes.data(), file->bytes.size()))};
  };
}

Status RunWindow(app::HeadlessApp& headlessApp, const commands::Params& params) {
  GuiOptions options;
#ifdef NOLVO_TEST_SWITCHES
  options.allowAutomation = params.TestAutomation;
  options.urlOpenerProgram = params.TestUrlOpener;
  options.developerTools = true;
#else
  (void)params;
#endif
  GuiApp gui(headlessApp, EmbeddedAssets(), std::move(options));
  return gui.Run();
}

}  // namespace nolvo::gui
