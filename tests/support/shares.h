// The two kinds of share the tests mount, as a table: the project's test share with a 20 s attribute cache and
// sshfs over an sshd of the test's own. A test runs its case on each that can be mounted here.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/sshfs_share.h"
#include "support/test_share.h"

namespace nolvo::testing {

struct MountedShare {
  std::shared_ptr<void> share;  // unmounts when dropped
  std::string whyNot;           // empty when mounted
};
using Mounter = std::function<MountedShare(const std::filesystem::path& backing, const std::filesystem::path& mount,
                                      const std::filesystem::path& work)>;

inline const std::vector<std::pair<std::string, Mounter>>& Shares() {
  static const std::vector<std::pair<std::string, Mounter>> shares = {
      {"test share", [](const auto& backing, const auto& mount, const auto& work) {
         auto share = std::make_shared<TestShare>(backing, mount, work, TestShare::Options{.attributeCacheSeconds = 20});
         return MountedShare{share, share->Mounted() ? "" : "cannot mount a FUSE file system here"};
       }},
      {"sshfs", [](const auto& backing, const auto& mount, const auto& work) {
         auto share = std::make_shared<SshfsShare>(backing, mount, work / "ssh");
         return MountedShare{share, share->Mounted() ? "" : share->Why()};
       }},
  };
  return shares;
}

}  // namespace nolvo::testing
