#include "display/window_manager.h"

namespace nolvo::display {

Result<WindowSize> WindowManager::GetDefaultWindowSize() { return Fail(ErrNotSupportedOnThisOS); }

// The window shell on Linux cannot place a window reliably (the window manager decides), so the rectangle is
// neither saved nor restored here.
Status WindowManager::SavePosition(const Context&) { return Ok(); }

Status WindowManager::RestorePreviousPosition(const Context&) { return Ok(); }

}  // namespace nolvo::display
