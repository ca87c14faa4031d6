// Serves the embedded interface to the web view under nolvo://app/, straight from the program's memory: no
// port is opened and nothing is read from disk. Every answer carries the file's content type, the
// Content-Security-Policy and "nosniff"; an unknown path is answered as not found.
//
// Threading: register and serve on the GTK main thread (WebKit calls the handler there).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <webkit2/webkit2.h>

namespace nolvo::gui {

struct AssetFile {
  std::string_view contentType;
  std::span<const std::byte> bytes;  // must live as long as the program (embedded data)
};

using AssetLookup = std::function<std::optional<AssetFile>(std::string_view path)>;

// Registers the scheme on `context` and marks it secure, so the page is a secure context with its own origin.
void RegisterAssetScheme(WebKitWebContext* context, AssetLookup lookup);

}  // namespace nolvo::gui
