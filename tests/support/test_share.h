// A network share on one machine, for tests: the project's pass-through FUSE file system (tools/test-fs) mounted
// over a backing folder. The test can then do to it what happens to real shares: keep stale attributes (the
// attribute cache's timeout is an option), hang (Freeze: every call on the mount waits until Thaw), die (Drop:
// calls answer "Transport endpoint is not connected"), and be unmounted lazily, leaving the bare mount point.
// Mounting needs /dev/fuse and the right to mount; Mounted() says whether it worked, and tests skip without it.
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/vfs.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/program_process.h"

namespace nolvo::testing {

class TestShare {
 public:
  struct Options {
    // How long the kernel may show a file's old size and time (FUSE's default is 1 s; sshfs keeps them ~20 s).
    int attributeCacheSeconds = 1;
  };

  TestShare(std::filesystem::path backing, std::filesystem::path mountPoint, std::filesystem::path outputDir,
            Options options)
      : backing_(std::move(backing)), mountPoint_(std::move(mountPoint)), outputDir_(std::move(outputDir)),
        options_(options) {
    Mount();
  }
  TestShare(std::filesystem::path backing, std::filesystem::path mountPoint, std::filesystem::path outputDir)
      : TestShare(std::move(backing), std::move(mountPoint), std::move(outputDir), Options{}) {}
  ~TestShare() { Unmount(); }
  TestShare(const TestShare&) = delete;
  TestShare& operator=(const TestShare&) = delete;

  bool Mounted() const { return mounted_; }
  const std::filesystem::path& MountPoint() const { return mountPoint_; }
  const std::filesystem::path& Backing() const { return backing_; }

  // Mounts the share (again, after Drop or UnmountLazily) and waits until the mount point shows it.
  bool Mount() {
    Unmount();
    const std::string timeout = std::to_string(options_.attributeCacheSeconds);
    process_ = std::make_unique<ProgramProcess>(ProgramOptions{
        .program = NOLVO_TEST_FS_BINARY,
        .args = {backing_.string(), mountPoint_.string(), "-f", "-o",
                 "attr_timeout=" + timeout + ",entry_timeout=" + timeout + ",negative_timeout=0"},
        .outputDir = outputDir_,
        .outputName = "test-fs-" + std::to_string(++mounts_) + "-",
    });
    mounted_ = process_->started() && WaitFor([&] { return IsFuseMount(mountPoint_); }, std::chrono::seconds(5));
    return mounted_;
  }

  // Every call on the mount waits from now until Thaw.
  void Freeze() {
    if (process_) process_->Signal(SIGSTOP);
    frozen_ = true;
  }
  void Thaw() {
    if (process_) process_->Signal(SIGCONT);
    frozen_ = false;
  }

  // The share's server goes away: the mount stays, and every call on it fails with ENOTCONN.
  void Drop() {
    Thaw();
    if (process_) {
      process_->Signal(SIGKILL);
      process_->Wait();
    }
  }

  // "fusermount3 -uz": the share is detached and its bare mount point is left, empty.
  void UnmountLazily() {
    Drop();
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    process_.reset();
    mounted_ = false;
  }

  static bool IsFuseMount(const std::filesystem::path& path) {
    struct statfs st {};
    constexpr long kFuseMagic = 0x65735546;
    return ::statfs(path.c_str(), &st) == 0 && st.f_type == kFuseMagic;
  }

 private:
  void Unmount() {
    if (!process_) return;
    Thaw();
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    process_.reset();  // kills the server if the unmount left it running
    mounted_ = false;
  }

  std::filesystem::path backing_, mountPoint_, outputDir_;
  Options options_;
  std::unique_ptr<ProgramProcess> process_;
  bool mounted_ = false;
  bool frozen_ = false;
  int mounts_ = 0;
};

}  // namespace nolvo::testing
