// The window's side of the interface's bridge. The page posts {id, operation, arguments} to the "bridge"
// message handler; only a message that arrives while the web view shows the embedded interface is taken, every
// other one is logged and dropped. Each operation runs on a worker thread, so a slow one never freezes the
// window, and several may run at once; its answer, and every event, goes back to the page on the GTK main
// thread. Answers and events for a web view that is gone, or that no longer shows the interface, are dropped.
//
// Threading: construct, Shutdown and destroy on the GTK main thread; Emit from any thread; the call handler
// runs on worker threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "logging/logger.h"

namespace nolvo::gui {

inline constexpr const char* kBridgeHandlerName = "bridge";

struct CallReply {
  bool ok = false;
  std::string body;  // with ok: the result as JSON text; otherwise the error text
};

using CallHandler = std::function<CallReply(std::string_view operation, std::string_view argumentsJson)>;

class ScriptBridge {
 public:
  ScriptBridge(WebKitWebView* view, CallHandler handler, logging::Logger logger);
  ~ScriptBridge();
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // Sends an event to the page.
  void Emit(std::string_view eventName);
  // Stops taking messages and waits for the operations still running; their answers are dropped.
  void Shutdown();

  struct Shared;

 private:
  static void OnMessage(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
  void Take(const std::string& messageJson);

  std::shared_ptr<Shared> shared_;
  WebKitUserContentManager* manager_ = nullptr;
  gulong signalId_ = 0;
  GThreadPool* workers_ = nullptr;
};

// A script for every frame, run before any of the frame's own: in a frame that is not the top one, or not of
// the interface's origin, it takes away the native message handlers, so only the interface itself can post.
std::string_view FrameGuardScript();

}  // namespace nolvo::gui
