/*
 * Brings the web interface up over a running agent and takes it down again. Start reads the
 * address, obtains the token, connects the bridge dispatcher to the server, and prints where to
 * open the interface once the port is bound. Stop cancels the running operations before it stops
 * the server, and the destructor does the same.
 */
#include "web/web_mode.h"

#include <fmt/format.h>

#include "assets/embedded_files.h"
#include "web/web_access.h"

namespace nolvo::web {

StaticFiles EmbeddedInterfaceFiles() {
  return [](std::string_view path) -> std::optional<StaticFile> {
    const assets::EmbeddedFile* file = assets::FindEmbeddedFile(path);
    if (file == nullptr) return std::nullopt;
    return StaticFile{file->contentType, file->bytes};
  };
}

WebMode::WebMode(app::HeadlessApp& app) : bridge_(std::make_unique<app::BridgeDispatcher>(app, app.Logger())) {}

WebMode::~WebMode() { Stop(); }

Result<std::unique_ptr<WebMode>> WebMode::Start(app::HeadlessApp& app, const std::string& address, std::ostream& out,
                                                StaticFiles files, AddressLine line, std::ostream& err) {
  auto parsed = ParseWebAddress(address);
  if (!parsed) return Fail(parsed.error());
  auto token = LoadOrCreateWebToken(app.AppDir(), app.Logger());
  if (!token) return Fail(token.error());

  std::unique_ptr<WebMode> mode(new WebMode(app));
  mode->bridge_->AttachEventSink();
  mode->server_ = std::make_unique<WebServer>(
      *mode->bridge_, app.Logger(), WebServerOptions{.address = *parsed, .token = *token, .files = std::move(files)});
  // On failure the half-built object is destroyed on return, which runs Stop.
  if (auto port = mode->server_->Start(); !port) return Fail(port.error());
  // Whether the address is a loopback one is known only after the bind, as is the port the warning
  // names.
  if (!mode->server_->LoopbackOnly()) {
    const std::string warning = fmt::format(
        "the web interface on {} is not encrypted: its traffic, the access token included, crosses the network in "
        "the clear; keep it on 127.0.0.1 and reach it through an SSH tunnel",
        parsed->Authority(mode->server_->Port()));
    err << "Warning: " << warning << std::endl;
    app.Logger().Warn("The " + warning);
  }
  if (line == AddressLine::WithToken) {
    out << "Web interface: " << mode->server_->Url() << std::endl;
  } else {
    out << "Web interface: " << mode->server_->BaseUrl() << " (the access token is in "
        << app.AppDir().ConfigFilePath(kWebTokenFileName) << ")" << std::endl;
  }
  return mode;
}

void WebMode::Stop() {
  if (!server_) return;
  // This comes first because the server's Stop waits for its worker threads, which return only
  // when their operations do.
  bridge_->CancelOperations();
  server_->Stop();
}

}  // namespace nolvo::web
