// Serves a GET, a POST and a chunked answer on a throwaway loopback server before the first test of a program that runs
// HTTP servers in-process (the test servers, the simulator, the web interface).
//
// Why: cpp-httplib comes compiled (Debian's libcpp-httplib, not built with ThreadSanitizer) and builds
// function-local statics, such as its table of request methods, on the first request it parses. A thread that
// finds such a static already built learns so from the compiler's guard check inside the library, which
// ThreadSanitizer cannot see; so when a server's first two requests are parsed at once on two pool threads, the
// second thread's reads of the table are reported as a race. Building the statics here, before any test, and
// reading the answer on this thread orders them before every later request in the eyes of ThreadSanitizer (it
// takes any socket write as happening before any later socket read). The library cannot be told apart by a
// suppression that would not also hide races in our own handlers, which it calls.
//
// Runs on the main thread, once per test program; harmless in builds without ThreadSanitizer.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "support/test_support.h"

namespace {

class HttpServerWarmUp : public ::testing::Environment {
 public:
  void SetUp() override {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.Post("/",
                [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        sink.write("ok", 2);
        sink.done();
        return true;
      });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return;  // best effort: the tests still run, only without the ordering
    std::atomic<bool> ended{false};
    std::thread listener([&] {
      server.listen_after_bind();
      ended = true;
    });
    // The library ignores a stop that comes before its accept loop runs.
    if (nolvo::testing::WaitFor([&] { return server.is_running() || ended; })) {
      httplib::Client client("127.0.0.1", port);
      (void)client.Get("/");
      (void)client.Post("/", "body", "text/plain");
      (void)client.Get("/chunked");
    }
    server.stop();
    listener.join();
  }
};

const auto* const kWarmUp = ::testing::AddGlobalTestEnvironment(new HttpServerWarmUp);

}  // namespace
