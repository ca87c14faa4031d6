/*
 * Runs the desktop window around the headless application. Run builds the GTK window and web view,
 * connects the page's calls to the dispatcher, starts the application on a second thread and then
 * stays in the GTK main loop until the window is destroyed. The page may call operations at once,
 * but Call holds them until Startup has fulfilled its promise. Closing by button or by signal goes
 * through BeforeClose, which releases waiting workers and stops the application before the window
 * is destroyed. Widgets are touched on the main thread, so Startup hands a failure over through an
 * idle callback.
 */
#include "gui/gui_app.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <glib-unix.h>
#include <unistd.h>

#include "gui/web_safety.h"
#include "logging/guard.h"
#include "persistence/window_position_store.h"

namespace nolvo::gui {

struct GuiApp::Widgets {
  GtkWidget* window = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

// A variable that is set but empty counts as not set.
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Milliseconds since the process started, from the kernel's record of its start.
long MillisSinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program's name in parentheses and may itself contain spaces or
  // parentheses, so counting starts after the last closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // The text now begins at field 3; reading fields 3 to 21 leaves field 22, the start time in
  // clock ticks, as the next one.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long startTicks = 0;
  if (!(rest >> startTicks)) return -1;
  timespec now{};
  // The start time is counted from boot with suspended time included, and this clock counts the
  // same way.
  clock_gettime(CLOCK_BOOTTIME, &now);
  // With 100 ticks per second, a start at tick 250000 gives 2500000 ms after boot.
  const double startMs = 1000.0 * static_cast<double>(startTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<long>(static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 - startMs);
}

void ShowErrorDialog(GtkWindow* parent, const char* title, const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  // Runs a nested main loop and returns once the user has answered the dialog.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

// started_ is made from startupDone_, so the promise has to be declared before it in the class.
// The future is shared because several calls may wait on it.
GuiApp::GuiApp(app::HeadlessApp& headlessApp, AssetLookup assets, GuiOptions options)
    : headlessApp_(headlessApp),
      assets_(std::move(assets)),
      options_(std::move(options)),
      logger_(headlessApp.Logger()),
      windowContext_(Context::WithCancel(Context::Background())),
      started_(startupDone_.get_future().share()) {
  opener_ = options_.urlOpenerProgram.empty() ? DefaultBrowserOpener(logger_)
                                              : ProgramOpener(options_.urlOpenerProgram, logger_);
}

GuiApp::~GuiApp() {
  // Needed when Run ended without BeforeClose; destroying a thread that is still joinable would
  // terminate the process.
  if (startupThread_.joinable()) startupThread_.join();
}

Status GuiApp::Run() {
  // No display: the fixed sizes apply on this platform anyway, so the answer is only logged.
  if (auto size = display::WindowManager::GetDefaultWindowSize(); !size) {
    logger_.Debug("using the window's fixed size", {logging::F("error", size.error())});
  }
  // Either variable is enough to go on; gtk_init_check then finds out whether the display can
  // really be opened.
  if (!Set("DISPLAY") && !Set("WAYLAND_DISPLAY")) return Fail(ErrNoDisplay);
  if (!gtk_init_check(nullptr, nullptr)) return Fail(ErrNoDisplay);

  // From here the order matters: the chooser needs the window, the bridge needs the view and the
  // dispatcher, and the page is loaded last so that its first call finds all of them in place.
  dispatcher_ = std::make_unique<app::BridgeDispatcher>(headlessApp_, logger_);
  BuildWindow();
  chooser_ = std::make_unique<FolderChooser>(GTK_WINDOW(widgets_->window));
  // The lambda keeps a plain pointer, so chooser_ must stay alive as long as the dispatcher can
  // call the picker.
  dispatcher_->SetFolderPicker([chooser = chooser_.get()] { return chooser->PickBlocking(); });
  bridge_ = std::make_unique<ScriptBridge>(
      widgets_->view,
      [this](std::string_view operation, std::string_view arguments) {
        const auto reply = Call(operation, arguments);
        return CallReply{reply.ok, reply.body};
      },
      logger_);
  subscription_ = dispatcher_->Subscribe([bridge = bridge_.get()](std::string_view event) { bridge->Emit(event); });

  // An interrupt or terminate signal closes the window the same way as its close button.
  for (int signal : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        signal,
        +[](gpointer self) -> gboolean {
          auto* app = static_cast<GuiApp*>(self);
          // BeforeClose hides the window first, so a further signal during the close finds it
          // invisible and doesn't start a second one.
          if (gtk_widget_get_visible(app->widgets_->window) && !app->BeforeClose()) {
            gtk_widget_destroy(app->widgets_->window);
          }
          // Keeps the handler installed, so a repeated signal arrives here too instead of ending
          // the process by its default action.
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  gtk_widget_show_all(widgets_->window);
  // Starting on its own thread lets the window appear and the page load while the services come
  // up.
  startupThread_ = std::thread([this] { Startup(); });
  webkit_web_view_load_uri(widgets_->view, std::string(kEntryUri).c_str());

  gtk_main();

  // The window is gone: no operation is taken any more, and those still running finish without an audience.
  bridge_->Shutdown();
  // The subscriber holds a plain pointer to the bridge, so it is removed while the bridge still
  // exists.
  subscription_.reset();
  return Ok();
}

void GuiApp::BuildWindow() {
  widgets_ = std::make_unique<Widgets>();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  widgets_->window = window;
  gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = kMinWindowWidth;
  limits.min_height = kMinWindowHeight;
  limits.max_width = kMaxWindowWidth;
  limits.max_height = kMaxWindowHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #ffffff; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebContext* context = webkit_web_context_new();
  widgets_->context = context;
  // Must happen before the page is loaded, since the entry address is served by this scheme. The
  // lookup is passed as a copy.
  RegisterAssetScheme(context, assets_);
  if (options_.allowAutomation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), this);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The context and the automation flag can be set only at construction, hence g_object_new with
  // properties.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation", options_.allowAutomation, nullptr));
  // The view holds its own reference to the content manager.
  g_object_unref(content);
  widgets_->view = view;

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, options_.developerTools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  const GdkRGBA white{1.0, 1.0, 1.0, 1.0};
  // The same white as the window's style, so the area doesn't change colour before the page has
  // painted.
  webkit_web_view_set_background_color(view, &white);
  if (!options_.developerTools) {
    // Returning TRUE tells WebKit the menu has been handled, so none is shown.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
  // New windows are never made; their addresses were handed on when the policy decision refused them.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  // This ends gtk_main and lets Run go on to its cleanup.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
}

// Body of the startup thread. An exception that left it would terminate the process, so it is
// caught and turned into the same failure text as an ordinary error status.
void GuiApp::Startup() {
  bool ok = false;
  std::string failure;
  try {
    windowManager_ = std::make_unique<display::WindowManager>(
        std::make_shared<persistence::WindowPositionStore>(headlessApp_.AppDir()));
    if (auto status = headlessApp_.Start(windowContext_); !status) {
      failure = status.error().Text();
    } else {
      // The services that exist hear the window from now on; those made after a sign-in get it from the
      // dispatcher's InitServices.
      dispatcher_->AttachEventSink();
      ok = true;
    }
  } catch (...) {
    LogPanic(logger_);
    failure = std::string(kUnrecoverableStartupError) + CurrentExceptionText();
  }
  // Fulfilled on failure as well, or calls waiting in Call would block forever.
  startupDone_.set_value();
  if (!ok) {
    // Carries its own copy of the text, because the callback can run after this function has
    // returned.
    struct Failure {
      GuiApp* app;
      std::string text;
    };
    // Through the main loop, which may not run yet; the dialog must be made on the main thread.
    g_idle_add(
        +[](gpointer data) -> gboolean {
          std::unique_ptr<Failure> failure(static_cast<Failure*>(data));
          failure->app->FailStartup(failure->text);
          return G_SOURCE_REMOVE;
        },
        new Failure{this, failure});
  }
}

void GuiApp::FailStartup(const std::string& text) {
  ShowErrorDialog(GTK_WINDOW(widgets_->window), kStartupErrorTitle, text);
  // _Exit runs no destructors and flushes no streams, so the log has to be written out before it.
  logger_.Sync();
  // As on any other failed start: at once, whatever background work is still running.
  std::_Exit(1);
}

app::BridgeReply GuiApp::Call(std::string_view operation, std::string_view argumentsJson) {
  // Blocks the calling worker until Startup is done, so a call the page sends early isn't
  // dispatched halfway through the start. On the main thread this wait would freeze the window.
  started_.wait();
  return dispatcher_->Dispatch(operation, argumentsJson);
}

// Shared by the close button and the signal handler. The window is hidden first because the
// following steps can take time, and the chooser is closed to free workers blocked in
// PickBlocking. The result false means that the close may go on.
bool GuiApp::BeforeClose() {
  gtk_widget_hide(widgets_->window);
  chooser_->Close();
  // Operations still waiting for the network end now instead of holding up the close.
  dispatcher_->CancelOperations();
  // Start must have returned before Stop is called, so a close during startup waits here for it.
  if (startupThread_.joinable()) startupThread_.join();
  headlessApp_.Stop();
  // This is the context Start received; it stays valid until Stop has returned.
  windowContext_.Cancel();
  return false;
}

void GuiApp::OpenExternally(const std::string& uri) {
  logger_.Info("opening the address in the default browser", {logging::F("url", uri)});
  opener_(uri);
}

gboolean GuiApp::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  // FALSE lets GTK carry on with its default action, which destroys the window.
  return static_cast<GuiApp*>(self)->BeforeClose() ? TRUE : FALSE;
}

gboolean GuiApp::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
  auto* app = static_cast<GuiApp*>(self);
  // A response decision is not a navigation decision, so it has to leave before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  const NavigationVerdict verdict = JudgeNavigation(uri);
  // An allowed address is loaded only in the existing view. The same address asked for in a new
  // window fails the second test, is ignored and is logged as refused.
  if (verdict == NavigationVerdict::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::OpenInBrowser) {
    app->OpenExternally(uri);
  } else {
    app->logger_.Warn("navigation refused", {logging::F("url", uri)});
  }
  // TRUE tells WebKit that the decision was made here, so its default handler doesn't run.
  return TRUE;
}

void GuiApp::OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* app = static_cast<GuiApp*>(self);
  // Reloads finish too, but the elapsed time since process start is meaningful for the first load
  // only.
  if (event != WEBKIT_LOAD_FINISHED || app->firstPaintLogged_) return;
  app->firstPaintLogged_ = true;
  // Two animation frames after the load the interface's first screen has been painted.
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;", -1, nullptr,
      nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // The value is null when the script failed; the line is logged in either case.
        if (value != nullptr) g_object_unref(value);
        static_cast<GuiApp*>(data)->logger_.Info("first screen painted",
                                                 {logging::F("elapsed_ms", MillisSinceProcessStart())});
      },
      app);
}

void GuiApp::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GuiApp*>(self);
  app->logger_.Info("browser automation started");
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     // An automation session asks for a view to drive and gets the one in the
                     // window, so it works on the real interface.
                     return static_cast<GuiApp*>(data)->widgets_->view;
                   }),
                   app);
}

}  // namespace nolvo::gui
