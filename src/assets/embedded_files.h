// The web user interface's files (the production build of frontend/), embedded into the program at build time so
// that the window and the browser mode serve them without touching the file system or the network. The table is
// constant data: it may be read from any thread, before main and after it.
#pragma once

#include <span>
#include <string_view>

namespace nolvo::assets {

struct EmbeddedFile {
  std::string_view path;  // as in a URL: "/index.html", "/assets/index-1a2b.js"
  std::string_view contentType;
  std::string_view bytes;
};

// The file served at a URL path, or nullptr when there is none. "/" is not mapped: the caller decides what the
// root serves (the interface's entry page is "/index.html").
const EmbeddedFile* FindEmbeddedFile(std::string_view path);

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

// The Content-Type header for a file name, from its extension (case-insensitive);
// "application/octet-stream" for names it does not know.
constexpr std::string_view ContentTypeFor(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string_view extension = path.substr(dot + 1);
  const auto is = [extension](std::string_view lower) {
    if (extension.size() != lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      char c = extension[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (is("html") || is("htm")) return "text/html; charset=utf-8";
  if (is("js") || is("mjs")) return "text/javascript; charset=utf-8";
  if (is("css")) return "text/css; charset=utf-8";
  if (is("json") || is("map")) return "application/json";
  if (is("svg")) return "image/svg+xml";
  if (is("png")) return "image/png";
  if (is("ico")) return "image/x-icon";
  if (is("woff2")) return "font/woff2";
  if (is("woff")) return "font/woff";
  if (is("ttf")) return "font/ttf";
  if (is("txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace nolvo::assets
