// The service commands against a real systemd, for a system service and for a user service: install, start, a
// file filed by the running service (against the cloud simulator), the service's lines in the journal with their
// fields, the restart policy systemd read from the unit, stop and uninstall.
//
// systemd runs as PID 1 of private PID and mount namespaces, booted by the project's sandbox script, which gives
// it private /tmp, /run, /var/tmp, journal and /etc/systemd/system, and masks the boot-time units that would touch
// the machine. Never boot systemd without it: its boot-time clean-up would empty the machine's /tmp. Everything the
// service must reach (the program, its configuration directory, the watched folders) therefore lives in a folder
// under $HOME, not below /tmp, where the build may sit. The program is copied into a folder whose name holds "$",
// "%" and a blank, which a unit file must quote for systemd to find the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/demo_setup.h"
#include "commands/command_runner.h"
#include "support/sim_process.h"
#include "support/test_support.h"

namespace nolvo::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// A folder of its own under $HOME, removed at the end.
class HomeFolder {
 public:
  HomeFolder() {
    const char* home = std::getenv("HOME");
    std::string pattern = std::string(home != nullptr && *home != '\0' ? home : "/root") + "/.nolvo-systemd-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~HomeFolder() {
    std::error_code ec;
    if (!path_.empty()) stdfs::remove_all(path_, ec);
  }
  HomeFolder(const HomeFolder&) = delete;
  HomeFolder& operator=(const HomeFolder&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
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

struct ServiceKind {
  const char* type;  // the --type value
  bool user;
};

void PrintTo(const ServiceKind& kind, std::ostream* os) { *os << kind.type; }

class RealSystemdTest : public ::testing::TestWithParam<ServiceKind> {};

TEST_P(RealSystemdTest, InstallStartFileStopAndUninstall) {
  const ServiceKind kind = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "booting systemd in private namespaces needs root";
  if (!stdfs::exists(NOLVO_SYSTEMD_SANDBOX))
    GTEST_SKIP() << "the systemd sandbox script " << NOLVO_SYSTEMD_SANDBOX
                 << " is not there (configure with -DNOLVO_SYSTEMD_SANDBOX=PATH)";
  if (!stdfs::exists("/lib/systemd/systemd")) GTEST_SKIP() << "systemd is not installed";

  HomeFolder root;
  ASSERT_FALSE(root.path().empty()) << "cannot make a folder under $HOME";
  const stdfs::path home = root.path() / "home";
  stdfs::create_directories(home);
  const stdfs::path programDir = root.path() / "bin $x 100%";
  stdfs::create_directories(programDir);
  const stdfs::path program = programDir / "nolvo$fsa";
  stdfs::copy_file(NOLVO_FSA_BINARY, program);

  SimProcess sim({"--step-ms", "0"}, root.path());
  ASSERT_TRUE(sim.Running()) << sim.Stderr();
  ASSERT_FALSE(sim.Call("PUT", "/_sim/timing", {{"queued_ms", 200}, {"running_ms", 200}}).is_null());
  const DemoSetup setup = DemoSetup::Write(root.path(), sim.Url());

  SandboxedSystemd systemd(NOLVO_SYSTEMD_SANDBOX);
  ASSERT_TRUE(systemd.Running()) << systemd.Error();

  std::vector<std::string> env{"HOME=" + home.string()};
  std::vector<std::string> systemctl{"systemctl"};
  stdfs::path unitFile = stdfs::path("/etc/systemd/system") / "nolvo-fsa.service";
  if (kind.user) {
    // root's user manager, told to read its units below the test's HOME, where `service install --type user`
    // writes them (the drop-in lives in the sandbox's private /etc/systemd/system).
    const std::string dropIn =
        "mkdir -p /etc/systemd/system/user@0.service.d && printf '[Service]\\nEnvironment=XDG_CONFIG_HOME=%s\\n' '" +
        (home / ".config").string() + "' > /etc/systemd/system/user@0.service.d/config.conf";
    auto wrote = systemd.Run({}, {"sh", "-c", dropIn});
    ASSERT_EQ(wrote.exitCode, 0) << wrote.output;
    auto reload = systemd.Run({}, {"systemctl", "daemon-reload"});
    ASSERT_EQ(reload.exitCode, 0) << reload.output;
    auto userManager = systemd.Run({}, {"systemctl", "start", "dbus.socket", "user@0.service"});
    ASSERT_EQ(userManager.exitCode, 0) << userManager.output;
    env.push_back("XDG_RUNTIME_DIR=/run/user/0");
    systemctl.push_back("--user");
    unitFile = home / ".config" / "systemd" / "user" / "nolvo-fsa.service";
  }
  auto service = [&](const std::string& verb) {
    return systemd.Run(
        env, {program.string(), "service", verb, "--type", kind.type, "--config-dir", setup.configDir.string()});
  };
  auto show = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> argv = systemctl;
    argv.push_back("show");
    for (const auto& k : keys) argv.push_back("--property=" + k);
    argv.push_back("nolvo-fsa.service");
    return systemd.Run(env, argv).output;
  };
  // The service's own journal entries, as JSON objects.
  auto journal = [&] {
    std::vector<nlohmann::json> entries;
    auto out = systemd.Run({}, {"journalctl", "--no-pager", "-o", "json", "SYSLOG_IDENTIFIER=nolvo-fsa"});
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
  EXPECT_NE(running.find("argv[]=" + program.string() + " service run --config-dir " + setup.configDir.string() + " ;"),
            std::string::npos)
      << running;
  const std::string mainPid = ShownValue(running, "MainPID").value_or("");
  ASSERT_NE(mainPid, "0");

  // A file dropped into the trigger's folder is uploaded and filed by the running service.
  DropFile(setup.triggerFolder, "invoice.pdf");
  EXPECT_TRUE(WaitFor([&] { return setup.WhereIs("invoice.pdf") == "completed"; }, 120s, 200ms))
      << "the file is in \"" << setup.WhereIs("invoice.pdf") << "\"\n"
      << ReadFile(setup.configDir / "agent.log");
  ASSERT_EQ(sim.Tasks().size(), 1u);

  // The journal: the service's start line, and the agent's own entries in tab-separated form with their fields
  // as JSON and without "pid", each from the service's main process and marked with its unit.
  const std::string unitField = kind.user ? "_SYSTEMD_USER_UNIT" : "_SYSTEMD_UNIT";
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
                         ::testing::Values(ServiceKind{"system", false}, ServiceKind{"user", true}),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
}  // namespace nolvo::testing
