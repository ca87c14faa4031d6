// What the desktop bridge asks of the window's placement: a default size and saving and restoring the position.
// On Linux none of this is offered: the default size is reported as not supported (the bridge then uses its
// own fixed size) and saving and restoring do nothing. GetDefaultWindowSize needs no state, so the bridge may
// ask before the window exists.
#pragma once

#include <memory>

#include "persistence/window_position_store.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::display {

inline const Error ErrNotSupportedOnThisOS = Error::Sentinel("Not supported on this os");

struct WindowSize {
  int Width = 0;
  int Height = 0;
};

class WindowManager {
 public:
  explicit WindowManager(std::shared_ptr<persistence::WindowPositionStore> store) : store_(std::move(store)) {}

  // Always ErrNotSupportedOnThisOS on this platform.
  static Result<WindowSize> GetDefaultWindowSize();
  // Success without touching anything on this platform; `windowContext` is the window shell's context.
  Status SavePosition(const Context& windowContext);
  Status RestorePreviousPosition(const Context& windowContext);

 private:
  std::shared_ptr<persistence::WindowPositionStore> store_;
};

}  // namespace nolvo::display
