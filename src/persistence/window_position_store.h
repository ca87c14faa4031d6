// The saved rectangle of the desktop window (window.yaml in the configuration directory). Complete, but this
// platform's window manager neither saves nor restores the position, so nothing calls it on Linux.
// The store keeps no state: every call reads or writes the file. Any thread may call it.
#pragma once

#include <optional>

#include "config/app_directory.h"
#include "util/error.h"

namespace nolvo::persistence {

inline constexpr std::string_view kWindowFileName = "window.yaml";

struct WindowRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

class WindowPositionStore {
 public:
  explicit WindowPositionStore(config::AppDirectory appDir) : appDir_(std::move(appDir)) {}

  // The saved rectangle, nullopt when none was saved ("found" false). A missing key reads as 0. Fails with
  // "windows file is not valid yaml: ..." or the existence test's or open's error.
  Result<std::optional<WindowRect>> Load() const;
  // Rewrites window.yaml; "could not write configuration: ..." on failure.
  Status Save(const WindowRect& rect) const;

 private:
  config::AppDirectory appDir_;
};

}  // namespace nolvo::persistence
