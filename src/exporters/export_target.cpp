#include "exporters/export_target.h"

#include <optional>

#include "util/path.h"

namespace nolvo::exporters {

namespace {

// The part of `path` below `root`, or nullopt when `path` is not strictly inside it. Both are clean.
std::optional<std::string> RelativeInside(const std::string& root, const std::string& path) {
  if (root == "/") {
    if (path.size() > 1 && path.front() == '/') return path.substr(1);
    return std::nullopt;
  }
  if (root == ".") {
    if (path == "." || path == ".." || path.starts_with("../") || path.front() == '/') return std::nullopt;
    return path;
  }
  if (path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/') {
    return path.substr(root.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

Result<ExportTarget> ResolveExportTarget(std::string_view exporterFolder, std::string_view fileFolder,
                                         std::string_view fileName) {
  // A NUL byte would end the path early at the system call, so the file written would not be the one checked.
  if (fileFolder.find('\0') != std::string_view::npos || fileName.find('\0') != std::string_view::npos) {
    return Fail("export file '{}' in folder '{}' has a NUL byte in its path", fileName, fileFolder);
  }
  const std::string root = CleanPath(exporterFolder);
  const std::string file = JoinPath(JoinPath(root, fileFolder), fileName);
  auto relative = RelativeInside(root, file);
  if (!relative) {
    return Fail("export file '{}' in folder '{}' would be written outside the exporter folder '{}'", fileName,
                fileFolder, root);
  }
  const auto slash = file.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
  return ExportTarget{std::move(folder), file, std::move(*relative)};
}

}  // namespace nolvo::exporters
