/*
 * Carries calls from the page to a handler and brings answers and events back, crossing between
 * the GTK main thread and a pool of workers. OnMessage checks the page's address, Take parses the
 * message and queues a Job, RunJob calls the handler on a worker, and PostToMain queues the script
 * that Deliver evaluates in the view. Jobs and deliveries share ownership of one Shared, which
 * refers to the view only weakly, so pending work does not keep the view alive.
 */
#include "gui/script_bridge.h"

#include <jsc/jsc.h>

#include "gui/bridge_protocol.h"
#include "gui/web_safety.h"
#include "logging/guard.h"

namespace nolvo::gui {

// What jobs and deliveries use without touching the bridge object. The handler and logger are
// assigned in the constructor, before any job exists, so workers read them without a lock; the
// handler itself must cope with concurrent calls.
struct ScriptBridge::Shared {
  GWeakRef view;
  CallHandler handler;
  logging::Logger logger;
};

namespace {

struct Job {
  std::shared_ptr<ScriptBridge::Shared> shared;
  BridgeCall call;
};

struct Delivery {
  std::shared_ptr<ScriptBridge::Shared> shared;
  std::string script;
};

gboolean Deliver(gpointer data) {
  auto* delivery = static_cast<Delivery*>(data);
  // Yields a strong reference or null, so the view cannot vanish between the check and the script;
  // it is released below.
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&delivery->shared->view));
  if (view != nullptr) {
    // A page that is not the interface (it should never get there) never sees an operation's result.
    const char* uri = webkit_web_view_get_uri(view);
    if (uri != nullptr && IsAppUri(uri)) {
      webkit_web_view_evaluate_javascript(view, delivery->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
    g_object_unref(view);
  }
  return G_SOURCE_REMOVE;
}

void PostToMain(const std::shared_ptr<ScriptBridge::Shared>& shared, std::string script) {
  // Always through the main loop: invoking directly would run on this thread while the main loop is not up.
  g_idle_add_full(G_PRIORITY_DEFAULT, Deliver, new Delivery{shared, std::move(script)},
                  [](gpointer data) { delete static_cast<Delivery*>(data); });
}

void RunJob(gpointer data, gpointer) {
  std::unique_ptr<Job> job(static_cast<Job*>(data));
  // Starts out as a failure that only a returning handler replaces, so an operation that throws
  // does not look successful.
  CallReply reply{false, "panic: the operation failed unexpectedly"};
  RunGuarded(job->shared->logger, [&] { reply = job->shared->handler(job->call.operation, job->call.argumentsJson); });
  // The page's own id goes back with the answer, because concurrent jobs may finish in a different
  // order from their arrival.
  PostToMain(job->shared, AnswerScript(job->call.id, reply.ok, reply.body));
}

}  // namespace

ScriptBridge::ScriptBridge(WebKitWebView* view, CallHandler handler, logging::Logger logger)
    : shared_(std::make_shared<Shared>()) {
  g_weak_ref_init(&shared_->view, view);
  shared_->handler = std::move(handler);
  shared_->logger = std::move(logger);
  // No limit on threads: a call that waits for the user (the folder chooser) or the network must never hold
  // up the others.
  workers_ = g_thread_pool_new(RunJob, nullptr, -1, FALSE, nullptr);

  manager_ = webkit_web_view_get_user_content_manager(view);
  // Holds the manager independently of the view, so Shutdown can still disconnect from it.
  g_object_ref(manager_);
  const std::string signal = std::string("script-message-received::") + kBridgeHandlerName;
  // Connected before the handler is registered, so no message arrives unheard. The raw this
  // pointer is why Shutdown must disconnect before the bridge is destroyed.
  signalId_ = g_signal_connect(manager_, signal.c_str(), G_CALLBACK(OnMessage), this);
  webkit_user_content_manager_register_script_message_handler(manager_, kBridgeHandlerName);
  const std::string guard(FrameGuardScript());
  WebKitUserScript* script = webkit_user_script_new(guard.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager_, script);
  webkit_user_script_unref(script);
}

ScriptBridge::~ScriptBridge() {
  Shutdown();
  g_weak_ref_clear(&shared_->view);
}

void ScriptBridge::Shutdown() {
  if (manager_ != nullptr) {
    // Messages are cut off before the pool is drained, so no new job can be queued behind the
    // wait. The null assignments make a second call, such as the destructor's, skip both blocks.
    g_signal_handler_disconnect(manager_, signalId_);
    webkit_user_content_manager_unregister_script_message_handler(manager_, kBridgeHandlerName);
    g_object_unref(manager_);
    manager_ = nullptr;
  }
  if (workers_ != nullptr) {
    // FALSE lets queued jobs run instead of discarding them, and TRUE waits for them. The main
    // loop stands still meanwhile, so handlers must be able to finish without it.
    g_thread_pool_free(workers_, FALSE, TRUE);
    workers_ = nullptr;
  }
  // The page is going away with the window; later answers have nowhere to go.
  g_weak_ref_set(&shared_->view, nullptr);
}

void ScriptBridge::Emit(std::string_view eventName) { PostToMain(shared_, EventScript(eventName)); }

void ScriptBridge::OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* bridge = static_cast<ScriptBridge*>(self);
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&bridge->shared_->view));
  if (view == nullptr) return;
  const char* uri = webkit_web_view_get_uri(view);
  // Copied because the text belongs to the view, whose reference is given up next.
  const std::string pageUri = uri != nullptr ? uri : "";
  g_object_unref(view);
  if (!IsAppUri(pageUri)) {
    bridge->shared_->logger.Warn("bridge message from outside the interface ignored", {logging::F("url", pageUri)});
    return;
  }
  gchar* json = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  const std::string message = json != nullptr ? json : "";
  g_free(json);
  bridge->Take(message);
}

void ScriptBridge::Take(const std::string& messageJson) {
  auto call = ParseBridgeCall(messageJson);
  if (!call) {
    shared_->logger.Warn("bridge message ignored", {logging::F("error", call.error())});
    return;
  }
  if (workers_ == nullptr) return;
  GError* err = nullptr;
  auto* job = new Job{shared_, std::move(*call)};
  if (!g_thread_pool_push(workers_, job, &err)) {
    delete job;
    shared_->logger.Error("could not start a bridge operation",
                          {logging::F("error", std::string(err != nullptr ? err->message : ""))});
    g_clear_error(&err);
  }
}

// The property is made neither writable nor configurable so that the frame's scripts cannot put it
// back. The scheme and host written in the script must stay in step with kAppScheme and kAppHost.
std::string_view FrameGuardScript() {
  return R"JS((function () {
  var inInterface = window.top === window && location.protocol === "nolvo:" && location.host === "app";
  if (!inInterface) {
    try { Object.defineProperty(window, "webkit", { value: undefined, writable: false, configurable: false }); }
    catch (e) {}
  }
})();)JS";
}

}  // namespace nolvo::gui
