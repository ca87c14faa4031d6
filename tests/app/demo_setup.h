// A configuration directory signed in to the simulator, with the demo project's file-system trigger and
// exporter bound to two folders: what a user has after signing in and switching both on.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/test_support.h"

namespace nolvo::testing {

// The simulator's built-in demo project and its two file-system items.
inline constexpr const char* kDemoProjectId = "8f14e45f-ceea-467f-a0e6-0b6fa3b1c2d4";
inline constexpr const char* kDemoTriggerId = "c9f0f895-fb98-4b9f-9a2e-1d5e3b7a6c01";
inline constexpr const char* kDemoExporterId = "d3d94468-02a4-4e5b-9c7f-6a8b0c1d2e31";

struct DemoSetup {
  std::filesystem::path configDir, triggerFolder, exporterFolder;

  // Writes the three files; the folders are created unless `createFolders` is false. The trigger's folder is
  // `triggerFolder`, by default "in" beside the configuration directory.
  static DemoSetup Write(const std::filesystem::path& root, const std::string& simUrl, bool createFolders = true,
                         const std::filesystem::path& triggerFolder = {}) {
    DemoSetup s{root / "config", triggerFolder.empty() ? root / "in" : triggerFolder, root / "out"};
    std::filesystem::create_directories(s.configDir);
    if (createFolders) {
      std::filesystem::create_directories(s.triggerFolder);
      std::filesystem::create_directories(s.exporterFolder);
    }
    WriteFile(s.configDir / "contexts.yaml",
              fmt::format("current-context: live\ncontexts:\n- name: live\n  url: {}\n  id: demo-client\n"
                          "  secret: demo-secret\n",
                          simUrl));
    std::filesystem::permissions(s.configDir / "contexts.yaml", std::filesystem::perms::owner_read |
                                                                     std::filesystem::perms::owner_write);
    WriteFile(s.configDir / "trigger-folders.yaml",
              fmt::format("folders:\n    - triggerId: {}\n      projectId: {}\n      folderPath: {}\n"
                          "      enabled: true\n",
                          kDemoTriggerId, kDemoProjectId, s.triggerFolder.string()));
    WriteFile(s.configDir / "exporter-folders.yaml",
              fmt::format("folders:\n    - exporterId: {}\n      projectId: {}\n      folderPath: {}\n"
                          "      enabled: true\n      status: 0\n",
                          kDemoExporterId, kDemoProjectId, s.exporterFolder.string()));
    return s;
  }

  std::filesystem::path Outcome(const std::string& subfolder, const std::string& name) const {
    return triggerFolder / subfolder / name;
  }
  // The outcome folder that holds the file, or "" while it is elsewhere.
  std::string WhereIs(const std::string& name) const {
    for (const char* sub : {"completed", "failed", "canceled", "timed-out"}) {
      if (std::filesystem::exists(triggerFolder / sub / name)) return sub;
    }
    if (std::filesystem::exists(triggerFolder / "processing" / name)) return "processing";
    if (std::filesystem::exists(triggerFolder / name)) return "top";
    return "";
  }
};

// The content of a test file: a PDF counts as complete only with "%%EOF" near its end.
inline std::string SampleContent(const std::string& name) {
  if (name.ends_with(".pdf")) return "%PDF-1.4\n% " + name + "\n1 0 obj << >> endobj\n%%EOF\n";
  return "text of " + name + "\n";
}

// Files dropped into the folder through a temporary name, so discovery never sees half a file.
inline void DropFile(const std::filesystem::path& folder, const std::string& name) {
  const auto temp = folder.parent_path() / (".drop-" + name);
  WriteFile(temp, SampleContent(name));
  std::filesystem::rename(temp, folder / name);
}

}  // namespace nolvo::testing
