// Browser mode of a running agent: the bridge dispatcher and the web server over a started HeadlessApp, with the
// access token of the configuration directory. Starting prints the one line that opens the interface,
// "Web interface: http://HOST:PORT/#token=<token>", on standard output (never into the log: the log may be shared
// or sent along with a support request, the token must not be). Under the service manager standard output is the
// system journal, which every administrator reads; there the line names the token file instead of the token.
// Listening on anything but a loopback address adds a warning (standard error and the log): HTTP is not encrypted.
//
// Threading: the program's main thread (or the service manager's callback) starts and stops it, after the
// HeadlessApp's Start and before its Stop.
#pragma once

#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "app/bridge_dispatcher.h"
#include "app/headless_app.h"
#include "web/web_server.h"

namespace nolvo::web {

// The embedded interface's files (the program's nolvo_assets).
StaticFiles EmbeddedInterfaceFiles();

// Whether the printed line may carry the token.
enum class AddressLine { WithToken, WithoutToken };

class WebMode {
 public:
  // `address` is the --web-address text ("HOST:PORT"). Errors: a bad address, the token file, the bind.
  static Result<std::unique_ptr<WebMode>> Start(app::HeadlessApp& app, const std::string& address, std::ostream& out,
                                                StaticFiles files = EmbeddedInterfaceFiles(),
                                                AddressLine line = AddressLine::WithToken,
                                                std::ostream& err = std::cerr);
  ~WebMode();

  // Cancels the operations in progress and stops the server (within about a second).
  void Stop();
  int Port() const { return server_->Port(); }
  std::string Url() const { return server_->Url(); }

 private:
  WebMode(app::HeadlessApp& app);
  std::unique_ptr<app::BridgeDispatcher> bridge_;
  std::unique_ptr<WebServer> server_;
};

}  // namespace nolvo::web
