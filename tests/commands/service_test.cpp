/*
 * Checks how the agent is installed, controlled and run as a service. Params become a definition
 * through NewServiceDefinition; RenderSystemdUnit turns that into unit text, and the systemd
 * manager's services write the text to a folder and call systemctl. Here the folder is a temporary
 * one and a recording runner takes the place of systemctl, while two tests hand the written units
 * to the real systemd-analyze. The ServiceCmd tests work one layer above, with a fake manager that
 * notes the verbs. The rest covers the helpers around this: progress lines, error reporting, name
 * checks, the service log and the command runner.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>

#include <signal.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <functional>

#include "commands/command_runner.h"
#include "commands/exit_on_err.h"
#include "commands/os_service.h"
#include "commands/service_command.h"
#include "commands/service_log_core.h"
#include "commands/systemd_service.h"
#include "logging/memory_core.h"
#include "support/test_support.h"
#include "util/context.h"

namespace nolvo::commands {
namespace {

// A temporary FILE* whose content the test reads back.
class CapturedFile {
 public:
  CapturedFile() : file_(std::tmpfile()) {}
  ~CapturedFile() { std::fclose(file_); }
  std::FILE* get() { return file_; }
  // Flushes the pending writes and reads again from the start, so a call returns the whole
  // content, not what is new since the last call. The read stops at the end of the file, where
  // later writes go on.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  std::FILE* file_;
};

// Answers with the queued results in order and, once the queue is empty, with exit status 0 and no
// output. A test therefore queues a result just before the call that is meant to fail, and can
// compare the noted argument lists afterwards. Run locks, but tests read calls directly, so they
// do so after the service call has returned.
class RecordingRunner : public CommandRunner {
 public:
  Result<CommandResult> Run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mu);
    calls.push_back(argv);
    if (!results.empty()) {
      auto r = results.front();
      results.pop_front();
      return r;
    }
    return CommandResult{0, ""};
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  std::deque<Result<CommandResult>> results;
};

class RecordingServiceLogger : public ServiceLogger {
 public:
  Status Info(std::string_view t) override { return Add("info", t); }
  Status Warning(std::string_view t) override { return Add("warning", t); }
  Status Error(std::string_view t) override { return Add("error", t); }
  std::vector<std::pair<std::string, std::string>> Records() {
    std::lock_guard lock(mu);
    return records;
  }

 private:
  Status Add(const char* level, std::string_view t) {
    std::lock_guard lock(mu);
    records.emplace_back(level, std::string(t));
    return Ok();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> records;
};

// Records its calls (and the service's wait for the stop, which runs on a thread of its own).
class NoopProgram : public ServiceProgram {
 public:
  Status Start(const Context& stopping) override {
    Record("start");
    if (!waitForStopInStart) return Ok();
    // A start that hangs (a silent service) until the stop cancels it.
    stopping.Wait();
    // The cancellation comes back as this start's error, and Run is expected to treat it as a
    // normal stop rather than a failure.
    return Fail(stopping.Err());
  }
  Status Stop() override {
    Record("stop");
    return Ok();
  }
  void Record(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  bool waitForStopInStart = false;
  std::mutex mu;
  std::vector<std::string> events;
};

// Sets the configuration directory and leaves the rest to the defaults of Params, which the tests
// below rely on: the name nolvo-fsa, a system service and no user.
Params DefaultParams() {
  Params p;
  p.ConfigDir = "/home/ann/.nolvo/file-system-agent";
  return p;
}

// ---------------------------------------------------------------------------------------------------------------

TEST(WithMessageTest, ProgressLineEndsWithOkOrFailed) {
  CapturedFile out;
  EXPECT_TRUE(withMessage(out.get(), "Installing service...", [] { return Ok(); }).has_value());
  // This message ends in a space and the one before does not, yet both lines show exactly one
  // space before the bracket. The error itself is passed back unchanged.
  auto failed = withMessage(out.get(), "Stopping service... ", [] { return Status(Fail("not loaded")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "not loaded");
  EXPECT_EQ(out.Text(), "Installing service... [OK]\nStopping service... [FAILED]\n");
}

TEST(ExitOnErrTest, ReportsErrorsAndIgnoresCancellation) {
  CapturedFile out;
  auto core = std::make_shared<logging::MemoryCore>();
  logging::Logger log(core);
  EXPECT_TRUE(ReportError(Error::Wrap("starting", Error("db locked")), &log, out.get()));
  // Without a logger the error still goes to the stream; this is the reason for two printed lines
  // but one log entry.
  EXPECT_TRUE(ReportError(Error("plain"), nullptr, out.get()));
  EXPECT_FALSE(ReportError(ErrContextCanceled, &log, out.get()));
  // Wrapping does not hide a cancellation: the cause is recognised under the added text, and
  // nothing is printed or logged.
  EXPECT_FALSE(ReportError(Error::Wrap("waiting", ErrContextCanceled), &log, out.get()));
  EXPECT_EQ(out.Text(), "Error: starting: db locked\nError: plain\n");
  const auto entries = core->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logging::Level::Error);
  EXPECT_EQ(entries[0].message, "unexpected error occurred");
  EXPECT_EQ(entries[0].FieldText("error"), "starting: db locked");
  ExitOnErr(Ok());                  // returns
  ExitOnErr(Fail(ErrContextCanceled));  // returns too
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ServiceNameTest, OnlySafeCharacters) {
  for (const char* good : {"nolvo-fsa", "x", "agent_2.service-a@b", "A9"}) {
    EXPECT_TRUE(ValidateServiceName(good).has_value()) << good;
  }
  for (const char* bad : {"", "-now", ".hidden", "a/b", "../x", "a b", "a;b", "a\nb", "ä", "a$b", "a%b", "--user"}) {
    auto s = ValidateServiceName(bad);
    ASSERT_FALSE(s.has_value()) << bad;
    EXPECT_TRUE(s.error().Text().starts_with("invalid service name")) << s.error().Text();
  }
  EXPECT_FALSE(ValidateServiceName(std::string(201, 'a')).has_value());
  // User names follow other rules: a number is accepted, as is a $ at the end of a name but not on
  // its own. A line break must be refused because the name goes into a User= line, where
  // a\nUser=root would start a second one.
  for (const char* good : {"bob", "svc-user", "m.x_1", "1000", "machine$"}) {
    EXPECT_TRUE(ValidateUserName(good).has_value()) << good;
  }
  for (const char* bad : {"", "-x", "a b", "a\nUser=root", "$", "a:b"}) {
    EXPECT_FALSE(ValidateUserName(bad).has_value()) << bad;
  }
}

TEST(ServiceDefinitionTest, RunsTheProgramWithServiceRunAndTheConfigDir) {
  Params p = DefaultParams();
  const ServiceDefinition def = NewServiceDefinition(p, "/usr/bin/nolvo-fsa");
  EXPECT_EQ(def.Name, "nolvo-fsa");
  EXPECT_EQ(def.Description, "Monitors folders to send files to the Nolvo service, and receives export results.");
  EXPECT_EQ(def.Executable, "/usr/bin/nolvo-fsa");
  EXPECT_EQ(def.Arguments,
            (std::vector<std::string>{"service", "run", "--config-dir", "/home/ann/.nolvo/file-system-agent"}));
  EXPECT_EQ(def.UserName, "");
  EXPECT_FALSE(def.UserService);
  // The definition merely carries both values; that a user service cannot name a user is decided
  // later, when the unit is rendered.
  p.ServiceType = "user";
  p.ServiceUser = "bob";
  EXPECT_TRUE(NewServiceDefinition(p, "/x").UserService);
  EXPECT_EQ(NewServiceDefinition(p, "/x").UserName, "bob");
  // Browser mode travels into the service's command line.
  p.WebAddress = "127.0.0.1:8080";
  EXPECT_EQ(NewServiceDefinition(p, "/x").Arguments,
            (std::vector<std::string>{"service", "run", "--config-dir", "/home/ann/.nolvo/file-system-agent",
                                      "--web-address", "127.0.0.1:8080"}));
}

TEST(SystemdUnitTest, SystemUnitWithUser) {
  Params p = DefaultParams();
  p.ServiceUser = "bob";
  auto unit = RenderSystemdUnit(NewServiceDefinition(p, "/opt/nolvo/nolvo-fsa"));
  ASSERT_TRUE(unit.has_value()) << unit.error().Text();
  // The whole text is compared, so a change to a directive or its place has to be repeated here.
  // Order matters to systemd in the two SystemCallFilter lines: the first sets the allowed group,
  // and the one with ~ takes calls away from it. The - in ReadWritePaths lets a missing directory
  // pass.
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=Monitors folders to send files to the Nolvo service, and receives export results.\n"
            "ConditionFileIsExecutable=/opt/nolvo/nolvo-fsa\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=5\n"
            "StartLimitBurst=10\n"
            "\n[Service]\n"
            "ExecStart=\"/opt/nolvo/nolvo-fsa\" \"service\" \"run\" \"--config-dir\" "
            "\"/home/ann/.nolvo/file-system-agent\"\n"
            "User=bob\n"
            "Restart=always\n"
            "RestartSec=120\n"
            "NoNewPrivileges=yes\n"
            "RestrictNamespaces=yes\n"
            "RestrictSUIDSGID=yes\n"
            "RestrictRealtime=yes\n"
            "LockPersonality=yes\n"
            "MemoryDenyWriteExecute=yes\n"
            "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=@system-service\n"
            "SystemCallFilter=~@privileged @resources @aio @keyring @memlock\n"
            "SystemCallErrorNumber=EPERM\n"
            "KeyringMode=private\n"
            "ProtectSystem=full\n"
            "ReadWritePaths=\"-/home/ann/.nolvo/file-system-agent\"\n"
            "ProtectKernelTunables=yes\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelLogs=yes\n"
            "ProtectControlGroups=yes\n"
            "ProtectClock=yes\n"
            "ProtectHostname=yes\n"
            "ProtectProc=invisible\n"
            "ProcSubset=pid\n"
            "PrivateDevices=yes\n"
            "PrivateIPC=yes\n"
            "PrivateMounts=yes\n"
            "CapabilityBoundingSet=\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

// The lines of `unit` that set `key`, with their values.
std::vector<std::string> UnitValues(const std::string& unit, std::string_view key) {
  std::vector<std::string> values;
  std::size_t at = 0;
  while (at < unit.size()) {
    // The last line may lack a line break: find then gives npos, which min turns into the size of
    // the text, and end + 1 lies past it and ends the loop.
    const std::size_t end = std::min(unit.find('\n', at), unit.size());
    const std::string_view line(unit.data() + at, end - at);
    // Looking for = right behind the key keeps Restart from matching RestartSec=120. The size is
    // tested first so that the index stays inside the line.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
      values.emplace_back(line.substr(key.size() + 1));
    at = end + 1;
  }
  return values;
}

// Root keeps only the capabilities that reach other accounts' folders and bind a low port; another account keeps
// none. A user manager cannot drop capabilities and skips namespaces, so the user unit asks for neither, only for
// what its seccomp filters give.
TEST(SystemdUnitTest, TheSandboxSuitsTheAccountAndTheServiceManager) {
  const std::string rootCaps = "CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_NET_BIND_SERVICE";
  struct Case {
    const char* type;
    const char* user;
    // An empty list means the key is missing from the unit. A list with one empty string means
    // that the key stands there with nothing after the =, which leaves the service without
    // capabilities.
    std::vector<std::string> capabilities;
  };
  const Case cases[] = {{"system", "", {rootCaps}},
                        {"system", "root", {rootCaps}},
                        {"system", "0", {rootCaps}},
                        {"system", "bob", {""}},
                        {"user", "", {}}};
  const char* systemOnly[] = {"ProtectSystem",     "ReadWritePaths", "ProtectKernelTunables", "ProtectKernelModules",
                              "ProtectKernelLogs", "ProtectClock",   "ProtectControlGroups",  "ProtectHostname",
                              "ProtectProc",       "ProcSubset",     "PrivateDevices",        "PrivateIPC",
                              "PrivateMounts"};
  for (const auto& c : cases) {
    Params p = DefaultParams();
    p.ServiceType = c.type;
    p.ServiceUser = c.user;
    auto unit = RenderSystemdUnit(NewServiceDefinition(p, "/usr/bin/nolvo-fsa"));
    ASSERT_TRUE(unit.has_value()) << unit.error().Text();
    const std::string label = std::string(c.type) + " as \"" + c.user + "\"";
    EXPECT_EQ(UnitValues(*unit, "CapabilityBoundingSet"), c.capabilities) << label;
    EXPECT_EQ(UnitValues(*unit, "NoNewPrivileges"), std::vector<std::string>{"yes"}) << label;
    EXPECT_EQ(UnitValues(*unit, "SystemCallFilter"),
              (std::vector<std::string>{"@system-service", "~@privileged @resources @aio @keyring @memlock"}))
        << label;
    EXPECT_EQ(UnitValues(*unit, "RestrictAddressFamilies"), std::vector<std::string>{"AF_INET AF_INET6 AF_UNIX"})
        << label;
    for (const char* key : systemOnly) {
      // type is a char pointer, so one side is made a std::string; == would otherwise compare
      // addresses. System units must hold the key exactly once, user units not at all.
      EXPECT_EQ(UnitValues(*unit, key).size(), c.type == std::string("user") ? 0u : 1u) << label << ": " << key;
    }
    // Nothing that would hide or read-only the folders the agent binds, or the service.
    for (const char* key : {"ProtectHome", "PrivateTmp", "PrivateNetwork", "PrivateUsers"}) {
      EXPECT_TRUE(UnitValues(*unit, key).empty()) << label << ": " << key;
    }
  }
}

// The configuration directory stays writable under ProtectSystem=full wherever it is, also when its name needs
// quoting; a missing one does not keep the service from starting.
TEST(SystemdUnitTest, TheConfigurationDirectoryIsQuotedIntoReadWritePaths) {
  Params p = DefaultParams();
  // The name holds the characters that need care: in this directive quotes and the backslash are
  // escaped and % is doubled, while $ stays single, unlike in the arguments of ExecStart, where
  // variables are expanded. The - goes inside the quotes, in front of the path.
  p.ConfigDir = R"(/etc/my "agent" 100% $HOME\x)";
  auto unit = RenderSystemdUnit(NewServiceDefinition(p, "/usr/bin/nolvo-fsa"));
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(UnitValues(*unit, "ReadWritePaths"), std::vector<std::string>{R"("-/etc/my \"agent\" 100%% $HOME\\x")"});
}

TEST(SystemdUnitTest, UserUnitIsWantedByTheDefaultTargetAndHasNoUser) {
  Params p = DefaultParams();
  p.ServiceType = "user";
  auto unit = RenderSystemdUnit(NewServiceDefinition(p, "/opt/nolvo-fsa"));
  ASSERT_TRUE(unit.has_value());
  EXPECT_NE(unit->find("WantedBy=default.target\n"), std::string::npos);
  EXPECT_EQ(unit->find("User="), std::string::npos);
  EXPECT_EQ(unit->find("network-online"), std::string::npos);

  // Naming a user for a user service is refused rather than dropped in silence: a user manager
  // runs its services under its own account.
  p.ServiceUser = "bob";
  auto withUser = RenderSystemdUnit(NewServiceDefinition(p, "/opt/nolvo-fsa"));
  ASSERT_FALSE(withUser.has_value());
  EXPECT_NE(withUser.error().Text().find("system services only"), std::string::npos);
}

TEST(SystemdUnitTest, ArgumentsAreQuotedSoNothingIsExpandedOrSplit) {
  Params p = DefaultParams();
  p.ConfigDir = R"(/home/ann/my "dir" 100% $HOME\x)";
  auto unit = RenderSystemdUnit(NewServiceDefinition(p, "/opt/a b/nolvo-fsa"));
  ASSERT_TRUE(unit.has_value());
  EXPECT_NE(unit->find(R"(ExecStart="/opt/a b/nolvo-fsa" "service" "run" "--config-dir" )"
                       R"("/home/ann/my \"dir\" 100%% $$HOME\\x")"
                       "\n"),
            std::string::npos)
      << *unit;

  // Written out as it is, the line break would end ExecStart and start a directive of its own.
  // Rendering fails with an error instead of escaping it.
  p.ConfigDir = "/tmp/x\nExecStartPre=/bin/rm -rf /";
  auto injected = RenderSystemdUnit(NewServiceDefinition(p, "/opt/nolvo-fsa"));
  ASSERT_FALSE(injected.has_value());
  EXPECT_NE(injected.error().Text().find("control character"), std::string::npos);
  EXPECT_FALSE(RenderSystemdUnit(NewServiceDefinition(DefaultParams(), "relative/nolvo-fsa")).has_value());

  // systemd expands variables in the arguments only: a "$" in the program path stays single, a "%" is doubled
  // everywhere.
  auto oddProgram = RenderSystemdUnit(NewServiceDefinition(DefaultParams(), "/opt/a$b 5%/nolvo$$fsa"));
  ASSERT_TRUE(oddProgram.has_value());
  EXPECT_NE(oddProgram->find("ExecStart=\"/opt/a$b 5%%/nolvo$$fsa\" \"service\""), std::string::npos) << *oddProgram;
  EXPECT_NE(oddProgram->find("ConditionFileIsExecutable=/opt/a$b 5%%/nolvo$$fsa\n"), std::string::npos)
      << *oddProgram;
}

// ---------------------------------------------------------------------------------------------------------------

class SystemdServiceTest : public ::testing::Test {
 protected:
  SystemdServiceManager Manager() {
    SystemdServiceManager::Options o;
    o.runner = runner;
    o.systemUnitDir = (dir / "system").string();
    o.userUnitDir = [this]() -> Result<std::string> { return (dir / "user" / "systemd").string(); };
    // Taken when the manager is made: a waiter that never sees a stop is left behind by the service and outlives
    // the test, so it must not read the fixture.
    o.waitForStop = [this, neverStops = !stopRequested] {
      if (neverStops) {
        // Stands for a service manager that never asks the service to stop.
        Context::Background().Wait();
      }
      // Returning from this function is what the service takes as the request to stop. It runs
      // beside the start, so wait can be noted before or after start.
      program.Record("wait");
    };
    o.logger = [this](const std::string&) -> std::shared_ptr<ServiceLogger> { return serviceLog; };
    return SystemdServiceManager(o);
  }
  // The manager is gone when this returns, so the service must carry what it needs itself. A
  // failure is noted as a test failure and gives a null pointer, so tests that expect a refusal
  // use Manager directly.
  std::unique_ptr<Service> NewService(const Params& p) {
    SystemdServiceManager m = Manager();
    auto s = m.NewService(program, NewServiceDefinition(p, "/usr/bin/nolvo-fsa"));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return s ? std::move(*s) : nullptr;
  }
  // Installs the unit of `p` for the agent at `agent` and returns the unit file's path.
  std::filesystem::path InstallUnit(const Params& p, const std::string& agent) {
    SystemdServiceManager m = Manager();
    auto service = m.NewService(program, NewServiceDefinition(p, agent));
    EXPECT_TRUE(service.has_value());
    if (service) {
      EXPECT_TRUE((*service)->Install().has_value());
    }
    // The path is worked out here and not asked of the manager, so the two folders must stay the
    // same as those set in Manager.
    return (p.ServiceType == "user" ? dir / "user" / "systemd" : dir / "system") / (p.ServiceName + ".service");
  }

  testing::TempDir dir;
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<RecordingServiceLogger> serviceLog = std::make_shared<RecordingServiceLogger>();
  NoopProgram program;
  // True makes the wait return at once, as if the stop came right with the start. A test that
  // wants false has to set it before calling Manager or NewService; a later change has no effect
  // on that service.
  bool stopRequested = true;
};

using Argv = std::vector<std::string>;

TEST_F(SystemdServiceTest, InstallWritesTheSystemUnitThenEnablesIt) {
  auto service = NewService(DefaultParams());
  ASSERT_TRUE(Control(*service, "install").has_value());
  const auto unitPath = dir / "system" / "nolvo-fsa.service";
  EXPECT_EQ(testing::ReadFile(unitPath), RenderSystemdUnit(NewServiceDefinition(DefaultParams(), "/usr/bin/nolvo-fsa")));
  EXPECT_EQ(runner->calls, (std::vector<Argv>{{"systemctl", "enable", "nolvo-fsa.service"},
                                              {"systemctl", "daemon-reload"}}));

  // An existing unit file is not replaced: a second install fails and names the file, so
  // installing again needs an uninstall first.
  auto again = Control(*service, "install");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "Init already exists: " + unitPath.string());
}

TEST_F(SystemdServiceTest, UserServiceGoesToTheUserFolderAndUsesSystemctlUser) {
  Params p = DefaultParams();
  p.ServiceType = "user";
  p.ServiceName = "x";
  auto service = NewService(p);
  ASSERT_TRUE(service->Install().has_value());
  ASSERT_TRUE(service->Start().has_value());
  ASSERT_TRUE(service->Stop().has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "user" / "systemd" / "x.service"));
  EXPECT_EQ(runner->calls, (std::vector<Argv>{{"systemctl", "--user", "enable", "x.service"},
                                              {"systemctl", "--user", "daemon-reload"},
                                              {"systemctl", "--user", "start", "x.service"},
                                              {"systemctl", "--user", "stop", "x.service"}}));
}

// The units that install writes are accepted by systemd's own checker, for every kind of service: the
// program they name is the real one (also from a folder whose name needs quoting, which systemd must still
// find), with a configuration directory and a user name that need quoting.
TEST_F(SystemdServiceTest, WrittenUnitsPassSystemdAnalyzeVerify) {
  const auto oddFolder = dir / "opt 100% $HOME";
  std::filesystem::create_directories(oddFolder);
  const auto oddProgram = oddFolder / "nolvo$$fsa";
  // A link gives the real program a path with a space, % and $ without copying it. It has to lead
  // to a real executable because the checker looks the command up.
  std::filesystem::create_symlink(NOLVO_FSA_BINARY, oddProgram);
  struct Case {
    std::string type, user, configDir, program;
  };
  const Case cases[] = {{"system", "", "/home/ann/.nolvo/file-system-agent", NOLVO_FSA_BINARY},
                        {"system", "root", "/srv/agent dir/with 'quotes' and $HOME", NOLVO_FSA_BINARY},
                        {"user", "", "/home/ann/.nolvo/file-system-agent", NOLVO_FSA_BINARY},
                        {"system", "", "/srv/$agent", oddProgram.string()},
                        {"user", "", "/home/ann/100%", oddProgram.string()}};
  int n = 0;
  for (const auto& c : cases) {
    Params p = DefaultParams();
    p.ServiceType = c.type;
    p.ServiceUser = c.user;
    p.ConfigDir = c.configDir;
    // Each case needs a name of its own: the units of earlier cases are still in the folder, and
    // installing over one fails.
    p.ServiceName = "nolvo-verify-" + std::to_string(++n);
    const auto unit = InstallUnit(p, c.program);
    ASSERT_TRUE(std::filesystem::exists(unit));
    const std::string out = (dir / "verify.txt").string();
    // The user manager's checks want a runtime folder of their own.
    std::filesystem::create_directories(dir / "run");
    // The command passes through a shell, so its paths stand in single quotes. The odd program and
    // configuration paths do not appear in it; they are inside the unit, where the shell does not
    // see them.
    const std::string command = "XDG_RUNTIME_DIR='" + (dir / "run").string() + "' systemd-analyze verify --man=no " +
                                std::string(c.type == "user" ? "--user " : "") +
                                "'" + unit.string() + "' > '" + out + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << testing::ReadFile(unit) << testing::ReadFile(out);
  }
}

// systemd's own services here score 1.2 to 4.3 in `systemd-analyze security`; the system unit must stay at 2.5
// or below, for every account and with browser mode. The user unit holds what a user manager applies, which
// the offline analysis, which assumes root, scores 6.2; it must not get worse.
TEST_F(SystemdServiceTest, WrittenUnitsScoreWithinTheGoalOfSystemdAnalyzeSecurity) {
  struct Case {
    std::string type, user, webAddress;
    double goal;
  };
  const Case cases[] = {{"system", "", "", 2.5},
                        {"system", "", "0.0.0.0:443", 2.5},
                        {"system", "bob", "", 2.5},
                        {"user", "", "127.0.0.1:8080", 6.2}};
  std::filesystem::create_directories(dir / "run");
  int n = 0;
  for (const auto& c : cases) {
    Params p = DefaultParams();
    p.ServiceType = c.type;
    p.ServiceUser = c.user;
    p.WebAddress = c.webAddress;
    p.ServiceName = "nolvo-score-" + std::to_string(++n);
    const auto unit = InstallUnit(p, NOLVO_FSA_BINARY);
    const auto out = dir / "security.txt";
    const std::string command = "XDG_RUNTIME_DIR='" + (dir / "run").string() +
                                "' systemd-analyze security --offline=yes --no-pager " +
                                std::string(c.type == "user" ? "--user " : "") + "'" + unit.string() + "' > '" +
                                out.string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << testing::ReadFile(out);
    const std::string report = testing::ReadFile(out);
    const std::string marker = "Overall exposure level for " + p.ServiceName + ".service: ";
    const auto at = report.find(marker);
    ASSERT_NE(at, std::string::npos) << report;
    // stod reads the number behind the marker and stops at the first character that does not
    // belong to it, so a rating that follows, as in 2.5 OK, does no harm.
    const double score = std::stod(report.substr(at + marker.size()));
    EXPECT_LE(score, c.goal) << c.type << " as \"" << c.user << "\"\n" << report;
  }
}

TEST_F(SystemdServiceTest, UninstallDisablesRemovesAndReloads) {
  auto service = NewService(DefaultParams());
  ASSERT_TRUE(service->Install().has_value());
  runner->calls.clear();
  ASSERT_TRUE(service->Uninstall().has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "system" / "nolvo-fsa.service"));
  EXPECT_EQ(runner->calls, (std::vector<Argv>{{"systemctl", "disable", "nolvo-fsa.service"},
                                              {"systemctl", "daemon-reload"}}));
}

TEST_F(SystemdServiceTest, FailingSystemctlReportsItsOutput) {
  auto service = NewService(DefaultParams());
  // The command did run but ended with status 5, so the message is built from the command line,
  // the status and the output, whose final line break is left off.
  runner->results.push_back(CommandResult{5, "Failed to start nolvo-fsa.service: Unit not found.\n"});
  auto s = service->Start();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(),
            "\"systemctl start nolvo-fsa.service\" failed with exit status 5: Failed to start nolvo-fsa.service: "
            "Unit not found.");
  // Here the command could not be run at all; this error is handed on as it is, with no status to
  // add.
  runner->results.push_back(Result<CommandResult>(Fail("could not run systemctl: No such file or directory")));
  EXPECT_EQ(service->Stop().error().Text(), "could not run systemctl: No such file or directory");
}

TEST_F(SystemdServiceTest, InvalidNamesNeverReachAPathOrAnArgument) {
  Params p = DefaultParams();
  p.ServiceName = "../../etc/evil";
  SystemdServiceManager m = Manager();
  // Used as it stands, this name would give a unit path outside the unit folder. NewService
  // refuses it before a service exists, so no file or command can be built from it.
  auto s = m.NewService(program, NewServiceDefinition(p, "/usr/bin/nolvo-fsa"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(runner->calls.empty());
  p = DefaultParams();
  p.ServiceUser = "root\nExecStartPre=/bin/sh";
  EXPECT_FALSE(m.NewService(program, NewServiceDefinition(p, "/usr/bin/nolvo-fsa")).has_value());
}

TEST_F(SystemdServiceTest, RunStartsWaitsAndStops) {
  auto service = NewService(DefaultParams());
  ASSERT_TRUE(service->Run().has_value());
  auto events = program.Events();
  // The last event is left out of the sorting: stop has to come last by itself, or the comparison
  // fails.
  std::sort(events.begin(), events.end() - 1);  // the wait runs beside the start
  EXPECT_EQ(events, (std::vector<std::string>{"start", "wait", "stop"}));
  EXPECT_EQ(Control(*service, "restart").error().Text(), "Unknown action restart");
}

TEST_F(SystemdServiceTest, AStopDuringTheStartCancelsItAndRunEndsAsAfterAnyStop) {
  // The start now blocks until its context is cancelled, and the wait returns at once, so Run can
  // end within the ten seconds only if the stop reaches a start in progress.
  program.waitForStopInStart = true;
  auto service = NewService(DefaultParams());
  auto ran = std::async(std::launch::async, [&] { return service->Run(); });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop did not end the start";
  EXPECT_TRUE(ran.get().has_value());
  EXPECT_EQ(program.Events().back(), "stop");
}

TEST_F(SystemdServiceTest, AFailedStartIsReturnedWithoutWaitingForAStop) {
  // With no stop ever coming, Run can return only because of the failed start. The error checked
  // is the start's own, so a result taken from Stop would show up here.
  stopRequested = false;
  struct FailingProgram : ServiceProgram {
    Status Start(const Context&) override { return Fail("database is broken"); }
    Status Stop() override { return Fail("Stop must not be called"); }
  } failing;
  SystemdServiceManager m = Manager();
  auto service = m.NewService(failing, NewServiceDefinition(DefaultParams(), "/usr/bin/nolvo-fsa"));
  ASSERT_TRUE(service.has_value());
  auto ran = std::async(std::launch::async, [&] { return (*service)->Run(); });
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.get().error().Text(), "database is broken");
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ServiceLogCoreTest, TabSeparatedLinesWithoutPid) {
  // The last two numbers are nanoseconds and the offset from UTC in seconds: 123000000 becomes
  // .123 and 7200 becomes +0200.
  const logging::Entry entry{logging::Level::Warn, Time::FromCivil(2024, 5, 1, 10, 20, 30, 123000000, 7200),
                             "folder is gone"};
  const logging::Field acc[] = {logging::F("project", "p1")};
  const logging::Field own[] = {logging::F("error", Error("stat /in: no such file or directory"))};
  // The fields in acc go before the entry's own, in one JSON object. With no fields at all, as in
  // the second check, the object and the tab in front of it are left out.
  EXPECT_EQ(ServiceLogCore::Encode(entry, acc, own),
            "2024-05-01T10:20:30.123+0200\twarn\tfolder is gone\t{\"project\":\"p1\",\"error\":\"stat /in: no such "
            "file or directory\"}\n");
  EXPECT_EQ(ServiceLogCore::Encode(entry, {}, {}), "2024-05-01T10:20:30.123+0200\twarn\tfolder is gone\n");
}

TEST(ServiceLogCoreTest, LevelsMapToTheServiceLogAndDebugIsLeftOut) {
  auto out = std::make_shared<RecordingServiceLogger>();
  logging::Logger log(std::make_shared<ServiceLogCore>(out));
  const logging::Logger agent = log.With({logging::F("trigger", "t1")});
  agent.Debug("d");
  agent.Info("i");
  agent.Warn("w", {logging::F("file", "a.pdf")});
  agent.Error("e");
  const auto records = out->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].first, "info");
  EXPECT_EQ(records[1].first, "warning");
  EXPECT_EQ(records[2].first, "error");
  // The line starts with the time of the call, which a test cannot know, so the comparison is made
  // from the level on. The field added by With comes before the one given in the call.
  EXPECT_TRUE(records[1].second.ends_with("\twarn\tw\t{\"trigger\":\"t1\",\"file\":\"a.pdf\"}\n")) << records[1].second;
  for (const auto& r : records) EXPECT_EQ(r.second.find("pid"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------------

// A service manager whose service records the verbs and can fail some of them.
class FakeServiceManager : public ServiceManager {
 public:
  class FakeService : public Service {
   public:
    // Keeps references to the manager and the program, so both must outlive the service. Verbs are
    // noted in the manager, where a test can still read them once the service is gone.
    FakeService(FakeServiceManager& m, ServiceProgram& p) : m_(m), program_(p) {}
    Status Install() override { return Verb("install"); }
    Status Uninstall() override { return Verb("uninstall"); }
    Status Start() override { return Verb("start"); }
    Status Stop() override { return Verb("stop"); }
    Status Run() override {
      // Nothing waits for a stop here: start, the hook and stop follow one another on the calling
      // thread. A failed start ends the run before the hook and without a stop.
      if (auto s = program_.Start(Context::Background()); !s) return s;
      m_.duringRun();
      return program_.Stop();
    }
    Result<std::shared_ptr<ServiceLogger>> Logger() override { return m_.log; }

   private:
    Status Verb(const std::string& v) {
      // Noted before the failure is decided, so a verb that fails is in the list as well.
      m_.verbs.push_back(v);
      if (m_.failing.contains(v)) return Fail("{} failed", v);
      return Ok();
    }
    FakeServiceManager& m_;
    ServiceProgram& program_;
  };

  Result<std::unique_ptr<Service>> NewService(ServiceProgram& program, const ServiceDefinition& d) override {
    def = d;
    return std::make_unique<FakeService>(*this, program);
  }

  ServiceDefinition def;
  std::vector<std::string> verbs;
  std::set<std::string> failing;
  std::shared_ptr<RecordingServiceLogger> log = std::make_shared<RecordingServiceLogger>();
  // Does nothing unless a test sets it; it runs between start and stop, the moment at which the
  // effects of a running program can be looked at.
  std::function<void()> duringRun = [] {};
};

class ServiceCmdTest : public ::testing::Test {
 protected:
  Params P() {
    Params p;
    p.ConfigDir = (dir / "cfg").string();
    return p;
  }
  testing::TempDir dir;
  FakeServiceManager manager;
  CapturedFile progress;
};

TEST_F(ServiceCmdTest, ControlVerbsRunBehindProgressLines) {
  const std::pair<ServiceVerb, const char*> cases[] = {{ServiceVerb::Install, "Installing service... [OK]\n"},
                                                       {ServiceVerb::Start, "Starting service... [OK]\n"},
                                                       {ServiceVerb::Stop, "Stopping service... [OK]\n"},
                                                       {ServiceVerb::Uninstall, "Uninstalling service... [OK]\n"}};
  std::string expected;
  for (const auto& [verb, line] : cases) {
    ServiceCmd cmd(P(), manager, progress.get());
    ASSERT_TRUE(cmd.Execute(verb).has_value());
    expected += line;
  }
  EXPECT_EQ(progress.Text(), expected);
  // There are five verbs for four commands, because uninstall stops the service first. That stop
  // prints no progress line of its own.
  EXPECT_EQ(manager.verbs, (std::vector<std::string>{"install", "start", "stop", "stop", "uninstall"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cfg"));
  EXPECT_EQ(manager.def.Arguments, (std::vector<std::string>{"service", "run", "--config-dir", P().ConfigDir}));
}

TEST_F(ServiceCmdTest, UninstallDisregardsAFailedStop) {
  // The failed stop shows neither in the progress line nor in the result, so a service that cannot
  // be stopped can still be removed.
  manager.failing = {"stop"};
  ServiceCmd cmd(P(), manager, progress.get());
  ASSERT_TRUE(cmd.Execute(ServiceVerb::Uninstall).has_value());
  EXPECT_EQ(progress.Text(), "Uninstalling service... [OK]\n");
  EXPECT_EQ(manager.verbs, (std::vector<std::string>{"stop", "uninstall"}));
}

TEST_F(ServiceCmdTest, FailedVerbPrintsFailedAndReturnsTheError) {
  manager.failing = {"install"};
  ServiceCmd cmd(P(), manager, progress.get());
  auto s = cmd.Execute(ServiceVerb::Install);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "install failed");
  EXPECT_EQ(progress.Text(), "Installing service... [FAILED]\n");
}

TEST_F(ServiceCmdTest, DirectoryFailureEndsBeforeAnyProgressLine) {
  testing::WriteFile(dir / "file", "x");
  Params p = P();
  // The parent of this path is a plain file, so the directory cannot be created. The directory
  // comes before the verb, for a stop too, and its failure ends the command with no verb called.
  p.ConfigDir = (dir / "file" / "cfg").string();
  ServiceCmd cmd(p, manager, progress.get());
  auto s = cmd.Execute(ServiceVerb::Stop);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("Could not create application folder")) << s.error().Text();
  EXPECT_EQ(progress.Text(), "");
  EXPECT_TRUE(manager.verbs.empty());
}

TEST_F(ServiceCmdTest, RunCopiesEntriesToTheServiceLogWithoutPid) {
  std::string agentLogDuringRun;
  // Reads the file while the program is started, so the start entry must have reached it by then
  // and not merely at the closing of the log.
  manager.duringRun = [&] { agentLogDuringRun = testing::ReadFile(dir / "cfg" / "agent.log"); };
  ServiceCmd cmd(P(), manager, progress.get());
  ASSERT_TRUE(cmd.Execute(ServiceVerb::Run).has_value());
  EXPECT_EQ(progress.Text(), "");

  const auto records = manager.log->Records();
  ASSERT_FALSE(records.empty());
  // This text has no time or level in it, because it is given straight to the service logger and
  // not through ServiceLogCore.
  EXPECT_EQ(records[0], (std::pair<std::string, std::string>{"info", "Nolvo FSA service starting..."}));
  // The application's own entries come through the service log destination, in order, around the direct
  // "Service stopping" line.
  const auto indexOf = [&](std::string_view needle) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].second.find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // The tabs make this search match an entry encoded by ServiceLogCore. The text holds the
  // program's version, so it changes along with that.
  const int starting = indexOf("\tinfo\tApplication is starting (v1.2.18)\n");
  const int stopping = indexOf("Service stopping");
  const int appStopping = indexOf("\tinfo\tApplication is stopping\n");
  // Zero is not enough: index 0 is the direct starting line checked above. The result -1 for a
  // missing text fails here too, and the following comparisons fix the order.
  EXPECT_GT(starting, 0);
  EXPECT_GT(stopping, starting);
  EXPECT_GT(appStopping, stopping);
  if (stopping >= 0) {
    EXPECT_EQ(records[stopping], (std::pair<std::string, std::string>{"info", "Service stopping"}));
  }
  for (const auto& r : records) EXPECT_EQ(r.second.find("pid"), std::string::npos);
  // agent.log has the same entries, with the process id.
  EXPECT_NE(agentLogDuringRun.find(R"x("message":"Application is starting (v1.2.18)","pid":)x"), std::string::npos)
      << agentLogDuringRun;
}

// ---------------------------------------------------------------------------------------------------------------

TEST(SpawnCommandRunnerTest, CollectsOutputAndExitCode) {
  SpawnCommandRunner runner;
  auto ok = runner.Run({"printf", "%s|%s", "a b", "$HOME;x"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->exitCode, 0);
  EXPECT_EQ(ok->output, "a b|$HOME;x");  // arguments reach the program as they are: no shell
  // A command that runs and fails is still a result, with its exit code; an error is kept for one
  // that could not be started, as with the missing program below. The recording runner above can
  // imitate both kinds.
  auto fails = runner.Run({"false"});
  ASSERT_TRUE(fails.has_value());
  EXPECT_EQ(fails->exitCode, 1);
  EXPECT_FALSE(runner.Run({"/no/such/program"}).has_value());
}

TEST(SpawnCommandRunnerTest, ChildStartsWithNoBlockedSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  SpawnCommandRunner runner;
  auto r = runner.Run({"grep", "SigBlk", "/proc/self/status"});
  // The old mask is put back before the checks, as a failed ASSERT leaves the function and would
  // otherwise keep SIGTERM blocked for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.has_value());
  // grep reads its own status, so this is the mask the child started with. An inherited block of
  // SIGTERM, signal 15, would show as 0000000000004000.
  EXPECT_EQ(r->output, "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace nolvo::commands
