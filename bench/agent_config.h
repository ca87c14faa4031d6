// The configuration the benchmarks give the real agent: signed in to the cloud simulator, with its trigger and
// exporter folders bound and enabled.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/test_support.h"

namespace nolvo::bench {

// Ids that differ only in their last group: `kind` 0 for projects, 1 for triggers, 2 for exporters, others as a
// benchmark needs (tasks, ...).
inline std::string Uuid(int kind, int n) { return fmt::format("0b5c{:04x}-1111-4222-8333-{:012x}", kind, n); }

struct FolderBinding {
  std::string id;  // the trigger's or exporter's
  std::string projectId;
  std::filesystem::path folder;
};

// contexts.yaml (readable by its owner only) signed in to the simulator at `url`, and trigger-folders.yaml and
// exporter-folders.yaml with every binding enabled ("folders: []" where there is none).
inline void WriteAgentConfig(const std::filesystem::path& config, const std::string& url,
                             const std::vector<FolderBinding>& triggers, const std::vector<FolderBinding>& exporters) {
  namespace stdfs = std::filesystem;
  nolvo::testing::WriteFile(config / "contexts.yaml",
                            fmt::format("current-context: live\ncontexts:\n- name: live\n  url: {}\n"
                                        "  id: demo-client\n  secret: demo-secret\n",
                                        url));
  stdfs::permissions(config / "contexts.yaml", stdfs::perms::owner_read | stdfs::perms::owner_write);
  std::string triggerYaml = "folders:\n", exporterYaml = "folders:\n";
  for (const FolderBinding& t : triggers) {
    triggerYaml += fmt::format("    - triggerId: {}\n      projectId: {}\n      folderPath: {}\n      enabled: true\n",
                               t.id, t.projectId, t.folder.string());
  }
  for (const FolderBinding& e : exporters) {
    exporterYaml += fmt::format(
        "    - exporterId: {}\n      projectId: {}\n      folderPath: {}\n      enabled: true\n      status: 0\n", e.id,
        e.projectId, e.folder.string());
  }
  nolvo::testing::WriteFile(config / "trigger-folders.yaml", triggers.empty() ? "folders: []\n" : triggerYaml);
  nolvo::testing::WriteFile(config / "exporter-folders.yaml", exporters.empty() ? "folders: []\n" : exporterYaml);
}

}  // namespace nolvo::bench
