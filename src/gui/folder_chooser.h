// The SelectFolder operation's native folder chooser. A GtkFileChooserNative is used so that the desktop
// portal serves it where there is one; without a portal GTK shows its own dialog. The chooser is modal to the
// window, titled "Select Folder", lists folders only, hides hidden files and offers no button to create a
// folder.
//
// Threading: construct and Close on the GTK main thread. PickBlocking is for the bridge's worker threads: it
// hands the dialog to the main thread and waits for the user's answer; never call it on the main thread.
#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "util/error.h"

namespace nolvo::gui {

inline constexpr const char* kSelectFolderTitle = "Select Folder";

// A new chooser with the settings above; the caller owns it.
GtkFileChooserNative* NewFolderChooser(GtkWindow* parent);

class FolderChooser {
 public:
  explicit FolderChooser(GtkWindow* parent);
  ~FolderChooser();
  FolderChooser(const FolderChooser&) = delete;
  FolderChooser& operator=(const FolderChooser&) = delete;

  // The chosen folder's path, or the empty text when the user cancels or the window closes meanwhile.
  Result<std::string> PickBlocking();
  // Answers every waiting pick with the empty text and every later one at once: the window is going away.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nolvo::gui
