#include "commands/systemd_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "commands/journal_logger.h"
#include "commands/stop_during_start.h"
#include "commands/termination_signals.h"
#include "config/app_directory.h"
#include "fs/directory.h"
#include "util/path.h"

namespace nolvo::commands {

namespace {

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// systemd reads ExecStart= words with C-like quoting and expands "%" specifiers in every word, even inside
// quotes; every word is therefore quoted and "%" doubled. "$" variables are expanded in the arguments only, not
// in the program path, so "$" is doubled in the arguments and left as it is in the path (doubled there, it
// would name a program that does not exist). A path in ReadWritePaths= is read like the program path.
enum class ExecWord { Program, Argument };

// As an Argument, a$b%c becomes "a$$b%%c"; as the Program it becomes "a$b%%c".
Result<std::string> QuoteExecWord(std::string_view arg, ExecWord word) {
  std::string out = "\"";
  for (char c : arg) {
    // The cast keeps UTF-8 bytes from 0x80 up, negative where char is signed, from counting as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail("the argument \"{}\" holds a control character and cannot be written into a unit file", arg);
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && word == ExecWord::Argument) out += '$';
    out += c;
  }
  out += '"';
  return out;
}

// A line feed in the value would end its line and let the rest be read as a further setting.
Status CheckUnitValue(std::string_view what, std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail("the {} holds a control character and cannot be written into a unit file", what);
  }
  return Ok();
}

// Used for values outside ExecStart=, which are written without quotes: "50% done" becomes "50%%
// done".
std::string EscapeSpecifiers(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

std::string ErrnoText(int err) { return std::strerror(err); }

// A system service runs as root unless it names another account.
bool RunsAsRoot(const ServiceDefinition& def) {
  return !def.UserService && (def.UserName.empty() || def.UserName == "root" || def.UserName == "0");
}

// The sandbox of the unit: everything that leaves the agent its job, which is to read and write folders anywhere
// its account may (home folders, /tmp, /srv, mounted shares, FUSE mounts made by others), to reach the service
// and DNS over IPv4 or IPv6, to serve browser mode on a port, and to write its configuration directory and the
// journal. ProtectHome=, PrivateTmp=, ProtectSystem=strict and PrivateUsers= would hide or read-only the folders
// it binds, PrivateNetwork= the service; the README lists what is taken and why.
//
// The seccomp-based options come first: a user manager applies them too. A user manager without privileges
// cannot drop capabilities, so options that do (CapabilityBoundingSet=, PrivateDevices=, ProtectClock=,
// ProtectKernelModules=, ProtectKernelLogs=) make the unit fail there, and it skips those that need a mount, IPC
// or UTS namespace; the user unit therefore takes the first group only.
Result<std::string> RenderSandbox(const ServiceDefinition& def) {
  std::string lines;
  lines += "NoNewPrivileges=yes\n";
  lines += "RestrictNamespaces=yes\n";
  lines += "RestrictSUIDSGID=yes\n";
  lines += "RestrictRealtime=yes\n";
  lines += "LockPersonality=yes\n";
  lines += "MemoryDenyWriteExecute=yes\n";
  // No AF_NETLINK: without it the resolver assumes both IPv4 and IPv6 are configured, which is what it needs.
  lines += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  lines += "SystemCallArchitectures=native\n";
  // Of @system-service, the agent never changes resource limits or priorities, uses no asynchronous I/O, kernel
  // keyring or locked memory. @privileged takes the chown family along: SQLite run as root gives a new journal
  // the database's owner, and ignores the refusal.
  lines += "SystemCallFilter=@system-service\n";
  lines += "SystemCallFilter=~@privileged @resources @aio @keyring @memlock\n";
  lines += "SystemCallErrorNumber=EPERM\n";
  lines += "KeyringMode=private\n";
  if (def.UserService) return lines;

  // /usr, /boot, /efi and /etc become read-only; the configuration directory stays writable wherever it is.
  lines += "ProtectSystem=full\n";
  if (!def.ConfigDir.empty()) {
    auto configDir = QuoteExecWord("-" + def.ConfigDir, ExecWord::Program);
    if (!configDir) return std::unexpected(configDir.error());
    lines += "ReadWritePaths=" + *configDir + "\n";
  }
  lines += "ProtectKernelTunables=yes\n";
  lines += "ProtectKernelModules=yes\n";
  lines += "ProtectKernelLogs=yes\n";
  lines += "ProtectControlGroups=yes\n";
  lines += "ProtectClock=yes\n";
  lines += "ProtectHostname=yes\n";
  lines += "ProtectProc=invisible\n";
  lines += "ProcSubset=pid\n";
  // Hides /dev/fuse among the devices; folders on FUSE mounts made outside stay readable: the service's mount
  // namespace starts as a copy of the system's and, where "/" is shared as systemd makes it at boot, receives
  // later mounts too.
  lines += "PrivateDevices=yes\n";
  lines += "PrivateIPC=yes\n";
  lines += "PrivateMounts=yes\n";
  // Root keeps what lets it reach other accounts' folders (and move their files out of a sticky folder such as
  // /tmp) and bind a port below 1024 for browser mode; another account has no capabilities to keep.
  lines += RunsAsRoot(def)
               ? "CapabilityBoundingSet=CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_NET_BIND_SERVICE\n"
               : "CapabilityBoundingSet=\n";
  return lines;
}

// The unit file is written beside its final name and renamed over it, so a crash leaves no half unit.
Status WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  // In the same directory as the target, because rename replaces a file atomically only within one
  // file system.
  const std::string tmp = path + ".tmp";
  // The umask may take bits from mode here; fchmod sets them exactly before the file gets its
  // final name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail("open {}: {}", tmp, ErrnoText(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail("write {}: {}", tmp, ErrnoText(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  // The data is flushed to disk before the rename, so that the final name does not come to stand
  // for a file still unwritten after a power loss.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail("write {}: {}", tmp, ErrnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail("rename {}: {}", path, ErrnoText(err));
  }
  return Ok();
}

class SystemdService : public Service {
 public:
  SystemdService(ServiceProgram& program, ServiceDefinition def, std::string unitPath,
                 SystemdServiceManager::Options opts)
      : program_(program), def_(std::move(def)), unitPath_(std::move(unitPath)), opts_(std::move(opts)) {}

  // An existing unit file is refused, not overwritten, and the text is rendered before the disk is
  // changed, so a definition that fails a check leaves nothing behind.
  Status Install() override {
    auto exists = fs::DirectoryOrFileExists(unitPath_);
    if (!exists) return Fail(exists.error());
    if (*exists) return Fail("Init already exists: {}", unitPath_);
    auto unit = RenderSystemdUnit(def_);
    if (!unit) return Fail(unit.error());
    const std::string dir = unitPath_.substr(0, unitPath_.rfind('/'));
    if (auto s = fs::CreateDir(dir, 0755); !s) return s;
    if (auto s = WriteFileAtomically(unitPath_, *unit, 0644); !s) return s;
    if (auto s = Systemctl({"enable", UnitName()}); !s) return s;
    return Systemctl({"daemon-reload"});
  }

  // The file is removed only after disable has succeeded, so a failure there leaves the unit in
  // place and Uninstall can be called again.
  Status Uninstall() override {
    if (auto s = Systemctl({"disable", UnitName()}); !s) return s;
    if (::unlink(unitPath_.c_str()) != 0) return Fail("remove {}: {}", unitPath_, ErrnoText(errno));
    return Systemctl({"daemon-reload"});
  }

  Status Start() override { return Systemctl({"start", UnitName()}); }
  Status Stop() override { return Systemctl({"stop", UnitName()}); }

  Status Run() override {
    StopDuringStart stop(opts_.waitForStop, program_.Deadline());
    Status started = program_.Start(stop.Starting());
    stop.StartEnded();
    // The process ends with this error; the waiter is left behind.
    if (!started && !stop.StopRequested()) return started;
    stop.WaitForStop();
    return program_.Stop();
  }

  Result<std::shared_ptr<ServiceLogger>> Logger() override {
    // Created on first use and kept, so the program's Start and Stop log through the same object.
    if (!logger_) logger_ = opts_.logger(def_.Name);
    if (!logger_) return Fail("the service manager's log is not available");
    return logger_;
  }

 private:
  // Has to match the file name that NewService gives the unit.
  std::string UnitName() const { return def_.Name + ".service"; }

  // Starting nolvo-fsa as a user service runs "systemctl --user start nolvo-fsa.service". An exit
  // code other than 0, including -1 for a signal, becomes an error that carries the command and
  // its output.
  Status Systemctl(std::vector<std::string> args) {
    std::vector<std::string> argv{"systemctl"};
    if (def_.UserService) argv.push_back("--user");
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = opts_.runner->Run(argv);
    if (!result) return Fail(result.error());
    if (result->exitCode == 0) return Ok();
    std::string output = result->output;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    if (output.empty()) return Fail("\"{}\" failed with exit status {}", command, result->exitCode);
    return Fail("\"{}\" failed with exit status {}: {}", command, result->exitCode, output);
  }

  ServiceProgram& program_;
  ServiceDefinition def_;
  std::string unitPath_;
  SystemdServiceManager::Options opts_;
  std::shared_ptr<ServiceLogger> logger_;
};

}  // namespace

// The name becomes a file name and a systemctl argument: refusing '/' keeps the unit inside its
// directory, and refusing a leading '-' keeps the name from being read as an option. At 200
// characters, ".service" and ".tmp" bring the file name to 212 bytes, under the 255 that Linux
// file systems commonly allow.
Status ValidateServiceName(std::string_view name) {
  const auto bad = [&] {
    return Fail("invalid service name \"{}\": use letters, digits, '-', '_', '.' and '@' only", name);
  };
  if (name.empty() || name.size() > 200 || name.front() == '-' || name.front() == '.') return bad();
  for (char c : name) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '_' && c != '.' && c != '@') return bad();
  }
  return Ok();
}

Status ValidateUserName(std::string_view name) {
  const auto bad = [&] { return Fail("invalid user name \"{}\"", name); };
  if (name.empty() || name.size() > 64 || name.front() == '-') return bad();
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // '$' passes only as the last of several characters: "pc$" is accepted, "$" and "p$c" are not.
    if (c == '$' && i + 1 == name.size() && i > 0) continue;
    if (!IsAsciiAlnum(c) && c != '_' && c != '.' && c != '-') return bad();
  }
  return Ok();
}

Result<std::string> RenderSystemdUnit(const ServiceDefinition& def) {
  if (auto s = ValidateServiceName(def.Name); !s) return std::unexpected(s.error());
  if (!def.UserName.empty()) {
    if (def.UserService)
      return Fail("a user service runs as the user who installs it; --user applies to system services only");
    if (auto s = ValidateUserName(def.UserName); !s) return std::unexpected(s.error());
  }
  if (auto s = CheckUnitValue("description", def.Description); !s) return std::unexpected(s.error());
  if (def.Executable.empty() || def.Executable.front() != '/')
    return Fail("the program path \"{}\" is not absolute", def.Executable);

  if (auto s = CheckUnitValue("program path", def.Executable); !s) return std::unexpected(s.error());
  auto exec = QuoteExecWord(def.Executable, ExecWord::Program);
  if (!exec) return std::unexpected(exec.error());
  for (const auto& arg : def.Arguments) {
    auto quoted = QuoteExecWord(arg, ExecWord::Argument);
    if (!quoted) return std::unexpected(quoted.error());
    *exec += " " + *quoted;
  }

  std::string unit;
  unit += "[Unit]\n";
  unit += "Description=" + EscapeSpecifiers(def.Description) + "\n";
  unit += "ConditionFileIsExecutable=" + EscapeSpecifiers(def.Executable) + "\n";
  if (!def.UserService) {
    unit += "After=network-online.target\n";
    unit += "Wants=network-online.target\n";
  }
  unit += "StartLimitIntervalSec=5\n";
  unit += "StartLimitBurst=10\n";
  unit += "\n[Service]\n";
  unit += "ExecStart=" + *exec + "\n";
  if (!def.UserName.empty()) unit += "User=" + def.UserName + "\n";
  unit += "Restart=always\n";
  unit += "RestartSec=120\n";
  auto sandbox = RenderSandbox(def);
  if (!sandbox) return std::unexpected(sandbox.error());
  unit += *sandbox;
  unit += "\n[Install]\n";
  unit += def.UserService ? "WantedBy=default.target\n" : "WantedBy=multi-user.target\n";
  return unit;
}

SystemdServiceManager::SystemdServiceManager() : SystemdServiceManager(Options{}) {}

SystemdServiceManager::SystemdServiceManager(Options options) : opts_(std::move(options)) {
  if (!opts_.runner) opts_.runner = std::make_shared<SpawnCommandRunner>();
  // Only the function is stored: the home folder is looked up in NewService, and only for a user
  // service, so system services work without one.
  if (!opts_.userUnitDir) {
    opts_.userUnitDir = []() -> Result<std::string> {
      auto home = config::UserHomeDir();
      if (!home) return std::unexpected(home.error());
      return JoinPath(*home, ".config/systemd/user");
    };
  }
  if (!opts_.waitForStop) opts_.waitForStop = [] { WaitForTerminationSignal(); };
  if (!opts_.logger) {
    opts_.logger = [](const std::string& name) -> std::shared_ptr<ServiceLogger> {
      return std::make_shared<JournalLogger>(name);
    };
  }
}

Result<std::unique_ptr<Service>> SystemdServiceManager::NewService(ServiceProgram& program,
                                                                   const ServiceDefinition& def) {
  // Checked here as well as in RenderSystemdUnit, because start, stop, uninstall and run use the
  // name without rendering a unit.
  if (auto s = ValidateServiceName(def.Name); !s) return std::unexpected(s.error());
  if (!def.UserName.empty()) {
    if (auto s = ValidateUserName(def.UserName); !s) return std::unexpected(s.error());
  }
  std::string dir = opts_.systemUnitDir;
  if (def.UserService) {
    auto userDir = opts_.userUnitDir();
    if (!userDir) return std::unexpected(userDir.error());
    dir = *userDir;
  }
  return std::make_unique<SystemdService>(program, def, JoinPath(dir, def.Name + ".service"), opts_);
}

}  // namespace nolvo::commands
