// A real network share on one machine, for tests: a folder of this machine mounted through sshfs from an sshd
// that the test starts on 127.0.0.1, on a free port, with a host key, an authorized key and a configuration of its
// own in the test's folder (never the machine's daemon or its configuration). sshfs keeps a file's attributes for
// about 20 s, as it does for any server, so a file written on the server's side (the backing folder) shows an old
// size through the mount for a while. Needs sshd, sshfs, ssh-keygen and the right to mount FUSE; Mounted() says
// whether it worked and Why() why not, and tests skip without it.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "support/program_process.h"
#include "support/test_share.h"
#include "support/test_support.h"

namespace nolvo::testing {

class SshfsShare {
 public:
  SshfsShare(std::filesystem::path backing, std::filesystem::path mountPoint, std::filesystem::path workDir)
      : backing_(std::move(backing)), mountPoint_(std::move(mountPoint)), work_(std::move(workDir)) {
    mounted_ = Start();
  }
  ~SshfsShare() {
    if (sshfs_) {
      ::umount2(mountPoint_.c_str(), MNT_DETACH);  // sshfs ends by itself once its mount is gone
      sshfs_->Wait(std::chrono::seconds(5));
    }
    sshfs_.reset();
    sshd_.reset();
  }
  SshfsShare(const SshfsShare&) = delete;
  SshfsShare& operator=(const SshfsShare&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

 private:
  static constexpr const char* kSshd = "/usr/sbin/sshd";
  static constexpr const char* kSshfs = "/usr/bin/sshfs";
  static constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

  bool Start() {
    for (const char* program : {kSshd, kSshfs, kKeygen}) {
      if (::access(program, X_OK) != 0) return Refuse(std::string(program) + " is not installed");
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return Refuse("/dev/fuse cannot be opened");
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(backing_);
    std::filesystem::create_directories(mountPoint_);
    const auto hostKey = work_ / "host_key", userKey = work_ / "user_key";
    if (!Keygen(hostKey) || !Keygen(userKey)) return Refuse("ssh-keygen failed");
    std::filesystem::copy_file(userKey.string() + ".pub", work_ / "authorized_keys",
                               std::filesystem::copy_options::overwrite_existing);
    // A daemon started by root separates privileges into this folder, which Debian's own service would create
    // at its start; it is only made when missing and stays empty.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
    const int port = FreePort();
    if (port == 0) return Refuse("no free port");
    const auto config = work_ / "sshd_config";
    WriteFile(config, "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " + hostKey.string() +
                          "\nAuthorizedKeysFile " + (work_ / "authorized_keys").string() +
                          "\nPidFile none\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                          "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nStrictModes no\n"
                          "Subsystem sftp internal-sftp\n");
    sshd_ = std::make_unique<ProgramProcess>(ProgramOptions{.program = kSshd,
                                                            .args = {"-D", "-e", "-f", config.string()},
                                                            .outputDir = work_,
                                                            .outputName = "sshd-",
                                                            .stopSignal = SIGTERM});
    if (!WaitFor([&] { return sshd_->Stderr().find("Server listening") != std::string::npos; },
                 std::chrono::seconds(5))) {
      return Refuse("sshd did not start: " + sshd_->Stderr());
    }
    const passwd* user = ::getpwuid(::geteuid());
    if (user == nullptr) return Refuse("no user name");
    sshfs_ = std::make_unique<ProgramProcess>(ProgramOptions{
        .program = kSshfs,
        .args = {std::string(user->pw_name) + "@127.0.0.1:" + backing_.string(), mountPoint_.string(), "-f", "-o",
                 "IdentityFile=" + userKey.string() +
                     ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,port=" +
                     std::to_string(port)},
        .outputDir = work_,
        .outputName = "sshfs-",
        .stopSignal = SIGTERM});
    if (!WaitFor([&] { return TestShare::IsFuseMount(mountPoint_); }, std::chrono::seconds(10))) {
      return Refuse("sshfs did not mount: " + sshfs_->Stderr());
    }
    return true;
  }

  bool Keygen(const std::filesystem::path& key) {
    ProgramProcess keygen(ProgramOptions{.program = kKeygen,
                                         .args = {"-q", "-t", "ed25519", "-N", "", "-f", key.string()},
                                         .outputDir = work_,
                                         .outputName = "keygen-"});
    const ExitStatus status = keygen.Wait(std::chrono::seconds(10));
    return status.exited && status.code == 0;
  }

  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  bool Refuse(std::string why) {
    why_ = std::move(why);
    return false;
  }

  std::filesystem::path backing_, mountPoint_, work_;
  std::unique_ptr<ProgramProcess> sshd_, sshfs_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace nolvo::testing
