// What the window's tests need around the real program: a private X server (so parallel tests never see each
// other's windows), finding, measuring and closing windows the way a user's window manager would, screenshots
// saved under the build folder, and a small WebKitWebDriver client that starts the program and drives its web
// view.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "ioutils/drain_close.h"
#include "net/curl_http_client.h"
#include "support/test_support.h"

namespace nolvo::testing {

struct ToolResult {
  int code = -1;
  std::string out;
};

// Runs a helper program (xdotool and the like) to its end and returns its exit code and standard output.
inline ToolResult RunTool(const std::vector<std::string>& args, const std::string& display) {
  std::vector<gchar*> argv;
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar** envp = g_environ_setenv(g_get_environ(), "DISPLAY", display.c_str(), TRUE);
  gchar* out = nullptr;
  gint status = -1;
  ToolResult result;
  if (g_spawn_sync(nullptr, argv.data(), envp,
                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                   nullptr, &status, nullptr)) {
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = out != nullptr ? out : "";
  }
  g_free(out);
  g_strfreev(envp);
  return result;
}

// An Xvfb server of its own with a screen large enough for the window's 1600 by 900.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // The server ends with the test program, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool Running() const { return !display_.empty(); }
  const std::string& Display() const { return display_; }

  // The top-level windows whose title is exactly `title` (xdotool's search), as X window ids.
  std::vector<std::string> FindWindows(const std::string& title) const {
    const ToolResult r = RunTool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, display_);
    std::vector<std::string> ids;
    std::string line;
    for (char ch : r.out + "\n") {
      if (ch == '\n') {
        if (!line.empty()) ids.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    return ids;
  }
  std::optional<std::string> WaitForWindow(const std::string& title,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::vector<std::string> ids;
    WaitFor([&] { return !(ids = FindWindows(title)).empty(); }, timeout);
    if (ids.empty()) return std::nullopt;
    return ids.front();
  }
  // "WIDTHxHEIGHT" as xdotool reports it.
  std::string Geometry(const std::string& window) const {
    const ToolResult r = RunTool({"xdotool", "getwindowgeometry", window}, display_);
    const auto at = r.out.find("Geometry: ");
    return at == std::string::npos ? "" : r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
  }
  bool Key(const std::string& window, const std::string& key) const {
    return RunTool({"xdotool", "key", "--window", window, key}, display_).code == 0;
  }

  // What a window manager's close button does: asks the window's owner to close it (WM_DELETE_WINDOW).
  bool RequestClose(const std::string& window) const {
    ::Display* dpy = OpenDisplay();
    if (dpy == nullptr) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(window);
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(dpy, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(dpy);
    XCloseDisplay(dpy);
    return sent != 0;
  }

  // Saves the whole screen as a PNG under the build folder's screenshots/ and returns its path.
  std::filesystem::path Screenshot(const std::string& name) const {
    const std::filesystem::path dir = NOLVO_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    const auto path = dir / (name + ".png");
    ::Display* dpy = OpenDisplay();
    if (dpy == nullptr) return {};
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, root, &attrs);
    XImage* image = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (image != nullptr) {
      GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attrs.width, attrs.height);
      guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
      const int stride = gdk_pixbuf_get_rowstride(pixbuf);
      for (int y = 0; y < attrs.height; ++y) {
        for (int x = 0; x < attrs.width; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          guchar* out = pixels + y * stride + x * 3;
          out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
          out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
          out[2] = static_cast<guchar>(p & image->blue_mask);
        }
      }
      gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
      g_object_unref(pixbuf);
      XDestroyImage(image);
    }
    XCloseDisplay(dpy);
    return path;
  }

  // True once the window shows anything but black: it has been mapped and painted at least once. With
  // `content`, white does not count either: the page has painted something of its own.
  bool Painted(const std::string& window, bool content = false) const {
    ::Display* dpy = OpenDisplay();
    if (dpy == nullptr) return false;
    bool painted = false;
    XWindowAttributes attrs;
    const Window w = std::stoul(window);
    if (XGetWindowAttributes(dpy, w, &attrs) != 0 && attrs.map_state == IsViewable) {
      XImage* image = XGetImage(dpy, w, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
      for (int y = 0; image != nullptr && !painted && y < attrs.height; y += 4) {
        for (int x = 0; x < attrs.width && !painted; x += 4) {
          const unsigned long p = XGetPixel(image, x, y) & 0xffffff;
          painted = p != 0 && (!content || p != 0xffffff);
        }
      }
      if (image != nullptr) XDestroyImage(image);
    }
    XCloseDisplay(dpy);
    return painted;
  }

 private:
  // A failed request (a window that went away meanwhile) must not end the test program, which is what Xlib's
  // own error handler does.
  ::Display* OpenDisplay() const {
    XSetErrorHandler(+[](::Display*, XErrorEvent*) { return 0; });
    return XOpenDisplay(display_.c_str());
  }

  pid_t pid_ = -1;
  std::string display_;
};

// The environment the program gets in the tests: the private display, no session bus or accessibility bus, and
// every per-user folder inside the test's sandbox.
inline std::vector<std::string> WindowEnvironment(const XServer& x, const std::filesystem::path& home) {
  return {"DISPLAY=" + x.Display(),
          "WAYLAND_DISPLAY",
          "DBUS_SESSION_BUS_ADDRESS",
          "NO_AT_BRIDGE=1",
          "GTK_A11Y=none",
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string()};
}

inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// WebKitWebDriver, and one session in which it has started the program with --test-automation.
class WebDriver {
 public:
  WebDriver(const XServer& x, const std::filesystem::path& home, const std::filesystem::path& outputDir)
      : port_(FreePort()), http_(net::CurlHttpClientOptions{std::chrono::seconds(90)}) {
    std::filesystem::create_directories(outputDir);
    driver_ = std::make_unique<ChildProcess>(std::vector<std::string>{"--port=" + std::to_string(port_)}, outputDir,
                                             home, outputDir, WindowEnvironment(x, home), "/usr/bin/WebKitWebDriver");
    WaitFor(
        [&] {
          const auto status = Call("GET", "/status");
          return status.is_object() && status.value("value", nlohmann::json::object()).value("ready", false);
        },
        std::chrono::seconds(20));
  }
  ~WebDriver() {
    if (!session_.empty()) Call("DELETE", "/session/" + session_);
    driver_.reset();
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Starts the program with `args` (and the automation switch); false when no session came up.
  bool Start(std::vector<std::string> args) {
    args.push_back("--test-automation");
    const nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", NOLVO_FSA_BINARY}, {"args", args}}}}}}}};
    const auto answer = Call("POST", "/session", caps);
    if (answer.is_object()) session_ = answer.value("value", nlohmann::json::object()).value("sessionId", "");
    return !session_.empty();
  }
  // Ends the session; the driver closes the program's window.
  void End() {
    if (!session_.empty()) Call("DELETE", "/session/" + session_);
    session_.clear();
  }

  // The "value" of a session command; null on failure.
  nlohmann::json Command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    auto answer = Call(method, "/session/" + session_ + path, body);
    return answer.is_object() ? answer.value("value", nlohmann::json()) : nlohmann::json();
  }
  nlohmann::json Script(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
    return Command("POST", "/execute/sync", {{"script", script}, {"args", args}});
  }
  // A script whose last argument is the callback that ends it.
  nlohmann::json AsyncScript(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
    return Command("POST", "/execute/async", {{"script", script}, {"args", args}});
  }
  std::string Url() { return Command("GET", "/url").get<std::string>(); }
  // Waits until the page has drawn a frame after everything it has done so far: software rendering under Xvfb
  // runs behind the page by a frame or more.
  void WaitForNextFrame() {
    AsyncScript("const done = arguments[arguments.length - 1];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  }
  // Saves what the page shows now as a PNG under the build folder's screenshots/. The page's own rendering: a
  // grab of the X screen may still hold an earlier frame, since nothing asks WebKit to repaint the window there.
  std::filesystem::path PageScreenshot(const std::string& name) {
    const nlohmann::json data = Command("GET", "/screenshot");
    if (!data.is_string()) return {};
    const std::filesystem::path dir = NOLVO_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    const auto path = dir / (name + ".png");
    gsize size = 0;
    guchar* bytes = g_base64_decode(data.get<std::string>().c_str(), &size);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(size));
    g_free(bytes);
    return path;
  }
  // The id of the first element matching `css`, or "" when there is none.
  std::string Find(const std::string& css) {
    const auto v = Command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!v.is_object() || v.empty() || !v.begin()->is_string()) return "";
    return v.begin()->get<std::string>();
  }
  std::string WaitFind(const std::string& css, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string id;
    WaitFor([&] { return !(id = Find(css)).empty(); }, timeout);
    return id;
  }
  bool Click(const std::string& element) {
    return Command("POST", "/element/" + element + "/click", nlohmann::json::object()).is_null();
  }
  bool Type(const std::string& element, const std::string& text) {
    return Command("POST", "/element/" + element + "/value", {{"text", text}}).is_null();
  }
  std::string Text(const std::string& element) {
    const auto v = Command("GET", "/element/" + element + "/text");
    return v.is_string() ? v.get<std::string>() : "";
  }
  // The page's visible text.
  std::string BodyText() {
    const auto v = Script("return document.body ? document.body.innerText : ''");
    return v.is_string() ? v.get<std::string>() : "";
  }

 private:
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    net::Request req;
    req.Method = method;
    req.URL = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (!body.is_null()) {
      req.SetBody(body.dump());
      req.Header.Set("Content-Type", "application/json");
    }
    auto res = http_.Do(std::move(req));
    if (!res) return nullptr;
    auto bytes = ioutils::DrainClose(res->Body);
    if (!bytes) return nullptr;
    return nlohmann::json::parse(**bytes, nullptr, false);
  }

  int port_;
  net::CurlHttpClient http_;
  std::unique_ptr<ChildProcess> driver_;
  std::string session_;
};

}  // namespace nolvo::testing
