// The agent inside a desktop window: a GTK window holding a WebKit web view that shows the embedded interface
// from the program's own URI scheme and lets the interface call the application's operations through the
// script bridge. Run opens the window and returns when it has closed. Startup (when the window exists) starts
// the HeadlessApp, Startup's failure shows an error dialog and ends the process with status 1, and closing the
// window stops the HeadlessApp first.
//
// Threading: Run on the main thread, which becomes the GTK main thread. Startup runs on a thread of its own so
// the window paints at once; operations the page calls wait until Startup has finished, then run on the
// bridge's worker threads. Answers, events, dialogs and the folder chooser live on the GTK main thread.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/bridge_dispatcher.h"
#include "app/headless_app.h"
#include "display/window_manager.h"
#include "gui/asset_scheme.h"
#include "gui/folder_chooser.h"
#include "gui/script_bridge.h"
#include "gui/url_opener.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::gui {

inline constexpr const char* kWindowTitle = "Nolvo File System Agent";
inline constexpr int kWindowWidth = 1600, kWindowHeight = 900;
inline constexpr int kMinWindowWidth = 800, kMinWindowHeight = 450;
inline constexpr int kMaxWindowWidth = 4800, kMaxWindowHeight = 2700;
inline constexpr const char* kStartupErrorTitle = "There was an error starting the application";
inline constexpr const char* kUnrecoverableStartupError =
    "There was an unrecoverable startup error. Please contact support. Details: ";

struct GuiOptions {
  // Lets WebKitWebDriver drive the window (test builds only).
  bool allowAutomation = false;
  // Shows web addresses instead of the default browser (test builds only); empty: the default browser.
  std::string urlOpenerProgram;
  // Developer tools and the page's context menu.
  bool developerTools = false;
};

// No display to open the window on: DISPLAY and WAYLAND_DISPLAY unset, or the display cannot be opened.
inline const Error ErrNoDisplay =
    Error::Sentinel("no display to open the window on; run with --headless to start the agent without a window");

class GuiApp {
 public:
  GuiApp(app::HeadlessApp& headlessApp, AssetLookup assets, GuiOptions options);
  ~GuiApp();
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;

  Status Run();

 private:
  struct Widgets;

  void Startup();
  bool BeforeClose();
  void FailStartup(const std::string& text);
  app::BridgeReply Call(std::string_view operation, std::string_view argumentsJson);
  void BuildWindow();
  void OpenExternally(const std::string& uri);

  static gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void OnAutomationStarted(WebKitWebContext* context, WebKitAutomationSession* session, gpointer self);

  app::HeadlessApp& headlessApp_;
  AssetLookup assets_;
  GuiOptions options_;
  logging::Logger logger_;
  UrlOpener opener_;
  Context windowContext_;

  std::unique_ptr<display::WindowManager> windowManager_;
  std::unique_ptr<app::BridgeDispatcher> dispatcher_;
  std::unique_ptr<app::BridgeSubscription> subscription_;
  std::unique_ptr<Widgets> widgets_;
  std::unique_ptr<ScriptBridge> bridge_;
  std::unique_ptr<FolderChooser> chooser_;

  std::thread startupThread_;
  std::promise<void> startupDone_;
  std::shared_future<void> started_;
  bool firstPaintLogged_ = false;
};

}  // namespace nolvo::gui
