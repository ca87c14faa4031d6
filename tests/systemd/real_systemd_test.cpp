// The service commands against a real systemd, for a system service and for a user service: install, start, a
// file filed by the running service (against the cloud simulator), the service's lines in the journal with their
// fields, the restart policy systemd read from the unit, the sandbox the kernel applies to the service, browser
// mode answering, stop and uninstall. The trigger's folder lies below the test's folder, below /home or below
// /tmp: the places the sandbox must leave writable.
//
// systemd runs as PID 1 of private PID and mount namespaces, booted by the project's sandbox script, which gives
// it private /tmp, /run, /var/tmp, journal and /etc/systemd/system, and masks the boot-time units that would touch
// the machine. Never boot systemd without it: its boot-time clean-up would empty the machine's /tmp. Everything the
// service must reach (the program, its configuration directory, the watched folders) therefore lives in a folder
// under $HOME, not below /tmp, where the build may sit. The program is copied into a folder whose name holds "$",
// "%" and a blank, which a unit file must quote for systemd to find the program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/demo_setup.h"
#include "commands/command_runner.h"
#include "ioutils/drain_close.h"
#include "net/curl_http_client.h"
#include "support/sim_process.h"
#include "support/test_support.h"

namespace nolvo::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

stdfs::path HomeDir() {
  const char* home = std::getenv("HOME");
  return home != nullptr && *home != '\0' ? home : "/root";
}

// A folder of its own in `parent` (by default $HOME), removed at the end.
class OwnFolder {
 public:
  explicit OwnFolder(const stdfs::path& parent = HomeDir()) {
    std::string pattern = (parent / ".nolvo-systemd-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      error_ = "cannot make a folder in " + parent.string() + ": " + std::strerror(errno);
    }
  }
  ~OwnFolder() {
    std::error_code ec;
    if (!path_.empty()) stdfs::remove_all(path_, ec);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  const stdfs::path& path() const { return path_; }
  const std::string& Error() const { return error_; }

 private:
  stdfs::path path_;
  std::string error_;
};

// The sanitizers' options for the programs the test runs inside the sandbox, the service included. Files they
// name (suppressions, the prefix of report files) may lie where the sandbox has folders of its own, such as /tmp
// for a clone there: the sanitizer would then end the program for an unreadable suppressions file, or its reports
// would be lost. Each suppressions file is copied into `visible`, and reports are written there. When the object
// goes, each report fails the test and is copied to the folder first named, under a name that holds the test's
// process id, since the sandbox's process ids repeat those of the machine and of other sandboxes.
class SanitizerOptionsInSandbox {
 public:
  explicit SanitizerOptionsInSandbox(const stdfs::path& visible) : reports_(visible / "sanitizer-reports") {
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (value == nullptr || *value == '\0') continue;
      std::string rewritten;
      std::istringstream options(value);
      for (std::string option; std::getline(options, option, ':');) {
        if (option.starts_with("suppressions=")) {
          const stdfs::path file = option.substr(std::string_view("suppressions=").size());
          const stdfs::path copy = visible / (std::string(name) + "-" + file.filename().string());
          std::error_code ec;
          stdfs::copy_file(file, copy, stdfs::copy_options::overwrite_existing, ec);
          option = "suppressions=" + copy.string();
        } else if (option.starts_with("log_path=")) {
          const stdfs::path prefix = option.substr(std::string_view("log_path=").size());
          stdfs::create_directories(reports_);
          reportsOrigin_ = prefix.parent_path();
          option = "log_path=" + (reports_ / prefix.filename()).string();
        }
        rewritten += (rewritten.empty() ? "" : ":") + option;
      }
      env_.push_back(std::string(name) + "=" + rewritten);
    }
  }
  ~SanitizerOptionsInSandbox() {
    std::error_code ec;
    if (!stdfs::is_directory(reports_, ec)) return;
    const std::string tag = ".sandboxed-" + std::to_string(::getpid());
    for (const auto& report : stdfs::directory_iterator(reports_, ec)) {
      ADD_FAILURE() << "a program in the sandbox left the sanitizer report " << report.path() << ":\n"
                    << ReadFile(report.path());
      if (reportsOrigin_.empty()) continue;
      // "report.123" becomes "report.sandboxed-456.123": still a report file by the prefix it was given.
      const std::string name = report.path().filename().string();
      const auto dot = name.rfind('.');
      const std::string kept = dot == std::string::npos ? name + tag : name.substr(0, dot) + tag + name.substr(dot);
      std::error_code copied;
      stdfs::copy_file(report.path(), reportsOrigin_ / kept, stdfs::copy_options::overwrite_existing, copied);
      if (copied) ADD_FAILURE() << "cannot copy " << report.path() << " to " << reportsOrigin_ << ": " << copied.message();
    }
  }
  SanitizerOptionsInSandbox(const SanitizerOptionsInSandbox&) = delete;
  SanitizerOptionsInSandbox& operator=(const SanitizerOptionsInSandbox&) = delete;

  // "NAME=value" for each sanitizer option variable set in the test's environment.
  const std::vector<std::string>& Env() const { return env_; }

 private:
  stdfs::path reports_;
  stdfs::path reportsOrigin_;
  std::vector<std::string> env_;
};

std::string Joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The value of one "Key=value" line of `systemctl show`; nullopt when the key is missing.
std::optional<std::string> ShownValue(const std::string& shown, const std::string& key) {
  std::istringstream in(shown);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// A journal field as text: journalctl writes a value with control characters (a tab, say) as an array of bytes.
std::string FieldText(const nlohmann::json& entry, const std::string& field) {
  if (!entry.contains(field)) return {};
  const auto& value = entry[field];
  if (value.is_string()) return value.get<std::string>();
  std::string text;
  if (value.is_array()) {
    for (const auto& byte : value) {
      if (byte.is_number_integer()) text += static_cast<char>(byte.get<int>());
    }
  }
  return text;
}

// systemd as PID 1 of its own namespaces; killed, and everything it started with it, when the object goes.
class SandboxedSystemd {
 public:
  explicit SandboxedSystemd(const std::string& script) {
    auto result = runner_.Run({"bash", script});
    if (!result || result->exitCode != 0) {
      error_ = result ? result->output : result.error().Text();
      return;
    }
    std::string out = result->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    const auto lastLine = out.rfind('\n');
    pid_ = out.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    if (pid_.empty() || pid_.find_first_not_of("0123456789") != std::string::npos) {
      error_ = "the sandbox printed no PID: " + result->output;
      pid_.clear();
    }
  }
  ~SandboxedSystemd() {
    if (!pid_.empty()) ::kill(std::stoi(pid_), SIGKILL);
  }
  SandboxedSystemd(const SandboxedSystemd&) = delete;
  SandboxedSystemd& operator=(const SandboxedSystemd&) = delete;

  bool Running() const { return !pid_.empty(); }
  const std::string& Error() const { return error_; }
  // A path inside the sandbox as the test reaches it, through the root of systemd's mount namespace.
  stdfs::path Outside(const stdfs::path& inside) const { return "/proc/" + pid_ + "/root" + inside.string(); }

  // Runs `argv` inside the sandbox's namespaces, with the environment changes `env` ("NAME=value").
  commands::CommandResult Run(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
    std::vector<std::string> full{"nsenter", "-t", pid_, "-p", "-m", "--", "env"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), argv.begin(), argv.end());
    auto result = runner_.Run(full);
    if (!result) return {.exitCode = -1, .output = result.error().Text()};
    return *result;
  }

 private:
  commands::SpawnCommandRunner runner_;
  std::string pid_;
  std::string error_;
};

// Where the trigger's folder lies. `Fuse`: on a FUSE file system (sshfs over a local sftp-server) mounted
// outside the service before it starts, which the service reads and writes although it sees no /dev/fuse.
enum class FolderPlace { TestFolder, Home, Tmp, Fuse };
constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

struct ServiceKind {
  const char* name;
  const char* type;  // the --type value
  bool user;
  FolderPlace folder = FolderPlace::TestFolder;
  bool web = false;  // installed with --web-address
  // A user service of an account without privileges ("nobody"), whose user manager can neither drop
  // capabilities nor make namespaces, instead of root's.
  bool unprivileged = false;
};

void PrintTo(const ServiceKind& kind, std::ostream* os) { *os << kind.name; }

// The fields of /proc/PID/status that say what the kernel confines the process to.
struct Confinement {
  std::string noNewPrivs, seccomp, capBnd;
};

Confinement ConfinementIn(const std::string& status) {
  Confinement c;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    const std::string key = line.substr(0, tab), value = line.substr(tab + 2);
    if (key == "NoNewPrivs") c.noNewPrivs = value;
    if (key == "Seccomp") c.seccomp = value;
    if (key == "CapBnd") c.capBnd = value;
  }
  return c;
}

// A request to the service's browser mode: its status and body; status 0 when it was not answered.
std::pair<int, std::string> AskInterface(const std::string& method, const std::string& url,
                                         const std::string& bearer = "") {
  net::CurlHttpClient http;
  net::Request req;
  req.Method = method;
  req.URL = url;
  if (!bearer.empty()) req.Header.Set("Authorization", "Bearer " + bearer);
  if (method == "POST") {
    req.SetBody("[]");
    req.Header.Set("Content-Type", "application/json");
  }
  auto res = http.Do(std::move(req));
  if (!res) return {0, res.error().Text()};
  const int status = res->StatusCode;
  auto bytes = ioutils::DrainClose(res->Body);
  return {status, bytes ? std::string(**bytes) : std::string()};
}

class RealSystemdTest : public ::testing::TestWithParam<ServiceKind> {};

TEST_P(RealSystemdTest, InstallStartFileStopAndUninstall) {
  const ServiceKind kind = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "booting systemd in private namespaces needs root";
  if (!stdfs::exists(NOLVO_SYSTEMD_SANDBOX))
    GTEST_SKIP() << "the systemd sandbox script " << NOLVO_SYSTEMD_SANDBOX
                 << " is not there (configure with -DNOLVO_SYSTEMD_SANDBOX=PATH)";
  if (!stdfs::exists("/lib/systemd/systemd")) GTEST_SKIP() << "systemd is not installed";
  if (kind.folder == FolderPlace::Fuse &&
      (!stdfs::exists("/usr/bin/sshfs") || !stdfs::exists(kSftpServer) || !stdfs::exists("/dev/fuse")))
    GTEST_SKIP() << "a FUSE mount needs /usr/bin/sshfs, " << kSftpServer << " and /dev/fuse";

  const passwd* nobody = kind.unprivileged ? ::getpwnam("nobody") : nullptr;
  if (kind.unprivileged && nobody == nullptr) GTEST_SKIP() << "there is no account \"nobody\"";
  const std::string uid = nobody != nullptr ? std::to_string(nobody->pw_uid) : "0";

  OwnFolder root;
  ASSERT_FALSE(root.path().empty()) << root.Error();
  // What the service's account must reach: below $HOME for root, below /home for an account that may not enter
  // root's home.
  std::optional<OwnFolder> accountFolder;
  stdfs::path base = root.path();
  if (kind.unprivileged) {
    accountFolder.emplace("/home");
    ASSERT_FALSE(accountFolder->path().empty()) << accountFolder->Error();
    base = accountFolder->path();
  }
  const stdfs::path home = base / "home";
  stdfs::create_directories(home);
  const stdfs::path programDir = base / "bin $x 100%";
  stdfs::create_directories(programDir);
  const stdfs::path program = programDir / "nolvo$fsa";
  stdfs::copy_file(NOLVO_FSA_BINARY, program);
  const SanitizerOptionsInSandbox sanitizerOptions(base);

  SimProcess sim({"--step-ms", "0"}, root.path());
  ASSERT_TRUE(sim.Running()) << sim.Stderr();
  ASSERT_FALSE(sim.Call("PUT", "/_sim/timing", {{"queued_ms", 200}, {"running_ms", 200}}).is_null());

  SandboxedSystemd systemd(NOLVO_SYSTEMD_SANDBOX);
  ASSERT_TRUE(systemd.Running()) << systemd.Error();

  // The trigger's folder as the service sees it (`setup`) and as the test reaches it (`seen`): below /tmp the
  // service sees the sandbox's own /tmp.
  std::optional<OwnFolder> underHome;
  stdfs::path triggerFolder = base / "in";
  if (kind.folder == FolderPlace::Home) {
    underHome.emplace("/home");
    ASSERT_FALSE(underHome->path().empty()) << underHome->Error();
    triggerFolder = underHome->path() / "in";
  }
  stdfs::path triggerSeen = triggerFolder;
  if (kind.folder == FolderPlace::Tmp) {
    auto made = systemd.Run({}, {"mktemp", "-d", "/tmp/nolvo-in-XXXXXX"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    while (!made.output.empty() && made.output.back() == '\n') made.output.pop_back();
    triggerFolder = made.output;
    triggerSeen = systemd.Outside(triggerFolder);
  }
  const stdfs::path fuseMount = root.path() / "fuse", fuseBacking = root.path() / "fuse-backing";
  if (kind.folder == FolderPlace::Fuse) {
    stdfs::create_directories(fuseMount);
    triggerFolder = fuseMount / "in";
    triggerSeen = fuseBacking / "in";  // the mount lives in the sandbox's namespace only
  }
  DemoSetup setup = DemoSetup::Write(base, sim.Url(), /*createFolders=*/false, triggerFolder);
  stdfs::create_directories(triggerSeen);
  stdfs::create_directories(setup.exporterFolder);
  DemoSetup seen = setup;
  seen.triggerFolder = triggerSeen;
  if (nobody != nullptr) {
    std::error_code ec;
    ASSERT_EQ(::lchown(base.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    for (const auto& entry : stdfs::recursive_directory_iterator(base, ec)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry.path();
    }
  }
  // The service commands and `systemctl --user` run as the service's account.
  std::vector<std::string> asAccount;
  if (nobody != nullptr)
    asAccount = {"setpriv", "--reuid=" + uid, "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};

  std::vector<std::string> env = sanitizerOptions.Env();
  env.push_back("HOME=" + home.string());
  std::vector<std::string> systemctl{"systemctl"};
  stdfs::path unitFile = stdfs::path("/etc/systemd/system") / "nolvo-fsa.service";
  if (kind.user) {
    // The account's user manager, told to read its units below the test's HOME, where `service install --type
    // user` writes them (the drop-in lives in the sandbox's private /etc/systemd/system).
    const std::string dropInDir = "/etc/systemd/system/user@" + uid + ".service.d";
    const std::string dropIn = "mkdir -p " + dropInDir +
                               " && printf '[Service]\\nEnvironment=XDG_CONFIG_HOME=%s\\n' '" +
                               (home / ".config").string() + "' > " + dropInDir + "/config.conf";
    auto wrote = systemd.Run({}, {"sh", "-c", dropIn});
    ASSERT_EQ(wrote.exitCode, 0) << wrote.output;
    auto reload = systemd.Run({}, {"systemctl", "daemon-reload"});
    ASSERT_EQ(reload.exitCode, 0) << reload.output;
    auto userManager = systemd.Run({}, {"systemctl", "start", "dbus.socket", "user@" + uid + ".service"});
    ASSERT_EQ(userManager.exitCode, 0) << userManager.output;
    env.push_back("XDG_RUNTIME_DIR=/run/user/" + uid);
    systemctl.push_back("--user");
    unitFile = home / ".config" / "systemd" / "user" / "nolvo-fsa.service";
  }
  auto service = [&](const std::string& verb) {
    std::vector<std::string> argv = asAccount;
    argv.insert(argv.end(),
                {program.string(), "service", verb, "--type", kind.type, "--config-dir", setup.configDir.string()});
    if (kind.web && verb == "install") argv.insert(argv.end(), {"--web-address", "127.0.0.1:0"});
    return systemd.Run(env, argv);
  };
  auto show = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> argv = asAccount;
    argv.insert(argv.end(), systemctl.begin(), systemctl.end());
    argv.push_back("show");
    for (const auto& k : keys) argv.push_back("--property=" + k);
    argv.push_back("nolvo-fsa.service");
    return systemd.Run(env, argv).output;
  };
  const std::string unitField = kind.user ? "_SYSTEMD_USER_UNIT" : "_SYSTEMD_UNIT";
  // The journal entries that `match` selects (by default the service's own entries), as JSON objects.
  auto journal = [&](const std::string& match = "SYSLOG_IDENTIFIER=nolvo-fsa") {
    std::vector<nlohmann::json> entries;
    auto out = systemd.Run({}, {"journalctl", "--no-pager", "-o", "json", match});
    std::istringstream in(out.output);
    for (std::string line; std::getline(in, line);) {
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object()) entries.push_back(std::move(entry));
    }
    return entries;
  };
  auto findEntry = [&](const std::string& text) -> std::optional<nlohmann::json> {
    for (const auto& e : journal()) {
      if (FieldText(e, "MESSAGE").find(text) != std::string::npos) return e;
    }
    return std::nullopt;
  };

  // install: the unit is written, enabled, and systemd reads the restart policy from it.
  auto installed = service("install");
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  EXPECT_NE(installed.output.find("Installing service... [OK]"), std::string::npos) << installed.output;
  const std::string shown = show({"LoadState", "UnitFileState", "FragmentPath", "Restart", "RestartUSec"});
  EXPECT_EQ(ShownValue(shown, "LoadState"), "loaded") << shown;
  EXPECT_EQ(ShownValue(shown, "UnitFileState"), "enabled") << shown;
  EXPECT_EQ(ShownValue(shown, "FragmentPath"), unitFile.string()) << shown;
  EXPECT_EQ(ShownValue(shown, "Restart"), "always") << shown;
  EXPECT_EQ(ShownValue(shown, "RestartUSec"), "2min") << shown;

  // The mount lives in the sandbox's mount namespace, outside the service's, and goes with the sandbox.
  if (kind.folder == FolderPlace::Fuse) {
    const stdfs::path sftp = root.path() / "sftp-server.sh";
    WriteFile(sftp, std::string("#!/bin/sh\nexec ") + kSftpServer + " 2>/dev/null\n");
    stdfs::permissions(sftp, stdfs::perms::owner_all);
    auto mounted = systemd.Run(
        {}, {"sshfs", "-o", "ssh_command=" + sftp.string(), "localhost:" + fuseBacking.string(), fuseMount.string()});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.output;
  }

  // A manager starts its services with an environment of its own, not the test's: the sanitizers' options reach
  // the service through it.
  if (!sanitizerOptions.Env().empty()) {
    std::vector<std::string> argv = asAccount;
    argv.insert(argv.end(), systemctl.begin(), systemctl.end());
    argv.push_back("set-environment");
    argv.insert(argv.end(), sanitizerOptions.Env().begin(), sanitizerOptions.Env().end());
    auto set = systemd.Run(env, argv);
    ASSERT_EQ(set.exitCode, 0) << set.output;
  }

  // start: systemd runs the program from its odd path with the configuration directory.
  auto started = service("start");
  ASSERT_EQ(started.exitCode, 0) << started.output;
  EXPECT_NE(started.output.find("Starting service... [OK]"), std::string::npos) << started.output;
  std::string running;
  const bool active = WaitFor(
      [&] {
        running = show({"ActiveState", "SubState", "MainPID", "ExecMainPID", "ExecStart"});
        return ShownValue(running, "SubState") == "running";
      },
      30s, 100ms);
  ASSERT_TRUE(active) << running << Joined(systemctl) << "\n" << show({"Result", "ExecMainStatus"});
  EXPECT_NE(running.find("path=" + program.string() + " ;"), std::string::npos) << running;
  const std::string webArguments = kind.web ? " --web-address 127.0.0.1:0" : "";
  EXPECT_NE(running.find("argv[]=" + program.string() + " service run --config-dir " + setup.configDir.string() +
                         webArguments + " ;"),
            std::string::npos)
      << running;
  const std::string mainPid = ShownValue(running, "MainPID").value_or("");
  ASSERT_NE(mainPid, "0");

  // The kernel confines the service as the unit asks: no new privileges, a system call filter, and for the root
  // system service only the capabilities that reach other accounts' folders and bind a low port
  // (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_NET_BIND_SERVICE).
  // Read once systemd has executed the program: before, the status is that of systemd's own child, "(olvo$fsa)".
  commands::CommandResult status;
  WaitFor(
      [&] {
        status = systemd.Run({}, {"cat", "/proc/" + mainPid + "/status"});
        return status.output.starts_with("Name:\t") && !status.output.starts_with("Name:\t(");
      },
      10s, 50ms);
  const Confinement confined = ConfinementIn(status.output);
  EXPECT_EQ(confined.noNewPrivs, "1") << status.output;
  EXPECT_EQ(confined.seccomp, "2") << status.output;
  if (!kind.user) {
    EXPECT_EQ(confined.capBnd, "000000000000040e") << status.output;
  }
  // The service runs with the sanitizers' options of the test, so that its reports reach the test's folder
  // instead of only the journal.
  const auto environ = systemd.Run({}, {"sh", "-c", "tr '\\0' '\\n' < /proc/" + mainPid + "/environ"});
  for (const auto& assignment : sanitizerOptions.Env()) {
    EXPECT_NE(("\n" + environ.output).find("\n" + assignment + "\n"), std::string::npos)
        << "the service runs without " << assignment << "\n"
        << environ.output;
  }

  // A file dropped into the trigger's folder is uploaded and filed by the running service.
  DropFile(seen.triggerFolder, "invoice.pdf");
  EXPECT_TRUE(WaitFor([&] { return seen.WhereIs("invoice.pdf") == "completed"; }, 120s, 200ms))
      << "the file is in \"" << seen.WhereIs("invoice.pdf") << "\"\n"
      << ReadFile(setup.configDir / "agent.log");
  ASSERT_EQ(sim.Tasks().size(), 1u);

  // Browser mode: the address goes to the journal without the token; the page is served, and an operation
  // with the token from its file is answered.
  if (kind.web) {
    std::string address;
    WaitFor(
        [&] {
          for (const auto& e : journal(unitField + "=nolvo-fsa.service")) {
            const std::string text = FieldText(e, "MESSAGE");
            if (text.starts_with("Web interface: http://")) {
              address = text.substr(std::string_view("Web interface: ").size());
              address = address.substr(0, address.find(' '));
              return true;
            }
          }
          return false;
        },
        20s, 100ms);
    ASSERT_FALSE(address.empty()) << "no \"Web interface:\" line in the journal\n"
                                  << ReadFile(setup.configDir / "agent.log");
    EXPECT_EQ(address.find("token"), std::string::npos) << address;
    const auto page = AskInterface("GET", address);
    EXPECT_EQ(page.first, 200) << page.second;
    std::string token = ReadFile(setup.configDir / "web-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    ASSERT_FALSE(token.empty());
    const auto api = address.ends_with("/") ? address + "api/IsLoggedIn" : address + "/api/IsLoggedIn";
    EXPECT_EQ(AskInterface("POST", api).first, 401);
    const auto signedIn = AskInterface("POST", api, token);
    EXPECT_EQ(signedIn.first, 200) << signedIn.second;
  }

  // The journal: the service's start line, and the agent's own entries in tab-separated form with their fields
  // as JSON and without "pid", each from the service's main process and marked with its unit.
  std::optional<nlohmann::json> startLine, lockLine;
  WaitFor([&] { return (startLine = findEntry("Nolvo FSA service starting...")).has_value(); }, 10s, 100ms);
  ASSERT_TRUE(startLine.has_value());
  EXPECT_EQ(FieldText(*startLine, "PRIORITY"), "6");
  EXPECT_EQ(FieldText(*startLine, unitField), "nolvo-fsa.service");
  EXPECT_EQ(FieldText(*startLine, "_PID"), mainPid);
  const std::string lockText = "\tinfo\tLock acquired on folder " + setup.triggerFolder.string() + "\t{";
  WaitFor([&] { return (lockLine = findEntry(lockText)).has_value(); }, 10s, 100ms);
  ASSERT_TRUE(lockLine.has_value()) << "no journal entry holds \"" << lockText << "\"";
  const std::string message = FieldText(*lockLine, "MESSAGE");
  const auto fields = nlohmann::json::parse(message.substr(message.rfind('\t') + 1), nullptr, false);
  ASSERT_TRUE(fields.is_object()) << message;
  EXPECT_TRUE(fields.contains("trigger")) << message;
  EXPECT_FALSE(fields.contains("pid")) << message;
  EXPECT_EQ(FieldText(*lockLine, "PRIORITY"), "6");
  EXPECT_EQ(FieldText(*lockLine, unitField), "nolvo-fsa.service");
  EXPECT_EQ(FieldText(*lockLine, "_PID"), mainPid);

  // stop: the program ends and says so in the journal; systemd does not start it again.
  auto stopped = service("stop");
  ASSERT_EQ(stopped.exitCode, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("Stopping service... [OK]"), std::string::npos) << stopped.output;
  const std::string afterStop = show({"ActiveState", "MainPID", "Result"});
  EXPECT_EQ(ShownValue(afterStop, "ActiveState"), "inactive") << afterStop;
  EXPECT_EQ(ShownValue(afterStop, "MainPID"), "0") << afterStop;
  EXPECT_EQ(ShownValue(afterStop, "Result"), "success") << afterStop;
  EXPECT_TRUE(WaitFor([&] { return findEntry("Service stopping").has_value(); }, 10s, 100ms));
  EXPECT_NE(ReadFile(setup.configDir / "agent.log").find("Application is stopping"), std::string::npos);

  // uninstall: the unit is gone from disk and from systemd.
  auto uninstalled = service("uninstall");
  ASSERT_EQ(uninstalled.exitCode, 0) << uninstalled.output;
  EXPECT_NE(uninstalled.output.find("Uninstalling service... [OK]"), std::string::npos) << uninstalled.output;
  auto gone = systemd.Run({}, {"test", "-e", unitFile.string()});
  EXPECT_NE(gone.exitCode, 0) << unitFile << " is still there";
  const std::string afterUninstall = show({"LoadState"});
  EXPECT_EQ(ShownValue(afterUninstall, "LoadState"), "not-found") << afterUninstall;
}

INSTANTIATE_TEST_SUITE_P(Types, RealSystemdTest,
                         ::testing::Values(ServiceKind{"system", "system", false}, ServiceKind{"user", "user", true},
                                           ServiceKind{"system_web_home", "system", false, FolderPlace::Home, true},
                                           ServiceKind{"system_tmp", "system", false, FolderPlace::Tmp},
                                           ServiceKind{"user_web_tmp", "user", true, FolderPlace::Tmp, true},
                                           ServiceKind{"system_fuse", "system", false, FolderPlace::Fuse},
                                           ServiceKind{"user_unprivileged_web_home", "user", true,
                                                       FolderPlace::TestFolder, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nolvo::testing
