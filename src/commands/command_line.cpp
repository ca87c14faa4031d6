/*
 * Turns the program's arguments into one Command with its Params and runs it. ParseCommandLine
 * binds a CLI11 command tree to the Params, parses, picks the command and normalises a given
 * configuration directory. RunMain dispatches on the result and gives the final status to
 * ExitOnErr, while Main catches what is thrown on the way. Because the tree writes straight into
 * the Params, they have to stay in place until parsing is over.
 */
#include "commands/command_line.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include "commands/app_command.h"
#include "commands/exit_on_err.h"
#include "commands/service_command.h"
#include "commands/systemd_service.h"
#include "commands/termination_signals.h"
#include "commands/window_program.h"
#include "config/app_directory.h"
#include "logging/guard.h"
#include "web/web_access.h"

namespace nolvo::commands {

namespace {

// Sub-command help also lists the options that the enclosing commands accept after the sub-command's word,
// so that `app --help` still shows --headless and --config-dir.
class InheritedOptionsFormatter : public CLI::Formatter {
 public:
  std::string make_footer(const CLI::App* app) const override {
    std::string out;
    // Walks outwards from the command, so `service install --help` lists "service options" first
    // and "Global options" second. The root has no parent and gets no extra section.
    for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
      const CLI::Option* helpFlag = parent->get_help_ptr();
      // The parent's help flag is left out because the sub-command lists its own. An empty group
      // marks an option as hidden, and it stays hidden here too.
      auto opts =
          parent->get_options([helpFlag](const CLI::Option* o) { return o != helpFlag && !o->get_group().empty(); });
      if (opts.empty()) continue;
      const std::string title = parent->get_parent() == nullptr ? "Global options" : parent->get_name() + " options";
      out += make_group(title, false, opts);
    }
    return out + CLI::Formatter::make_footer(app);
  }
};

// The tree and pointers into it. `root` owns the sub-commands and options, so the pointers are
// valid only as long as this struct lives.
struct Parser {
  CLI::App root{std::string(kApplicationDescription), std::string(kApplicationName)};
  CLI::App* app = nullptr;
  CLI::App* service = nullptr;
  CLI::App* install = nullptr;
  CLI::App* uninstall = nullptr;
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* run = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* configDir = nullptr;
  std::vector<std::string> helpTopic;
};

// Binds the options to `params` by reference: defaults must be set before this call, and `params`
// must outlive the parse.
void Declare(Parser& p, Params& params) {
  CLI::App& root = p.root;
  // The formatter, fallthrough and help flag are set before the first add_subcommand, because
  // CLI11 copies them into a sub-command when it is created. Fallthrough is what lets `app
  // --headless` reach the root's option.
  root.formatter(std::make_shared<InheritedOptionsFormatter>());
  root.fallthrough();
  // At most one command word; none at all is allowed and selects the app command.
  root.require_subcommand(0, 1);
  root.set_help_flag("--help", "Show context-sensitive help.");
  // With TakeLast a repeated option is no error: `--config-dir a --config-dir b` gives b.
  p.configDir = root.add_option("--config-dir", params.ConfigDir, "The configuration directory")
                    ->capture_default_str()
                    ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  root.add_flag("--headless", params.IsHeadless, "Run without GUI")->option_text("(default: false)");
  root.add_option("--web-address", params.WebAddress,
                  "With --headless or as a service: serve the interface to a browser at HOST:PORT (port 0 picks a "
                  "free one; off by default)")
      ->check([](const std::string& text) {
        // A CLI11 check accepts with an empty string and rejects with any other text, which
        // becomes the error message. The parsed address is not kept; WebAddress stays the text as
        // given.
        auto address = web::ParseWebAddress(text);
        return address ? std::string() : address.error().Text();
      })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

#ifdef NOLVO_TEST_SWITCHES
  root.add_flag("--test-automation", params.TestAutomation, "Allow browser automation of the window")->group("");
  root.add_option("--test-url-opener", params.TestUrlOpener, "Program that opens web addresses")->group("");
#endif

  p.help = root.add_subcommand("help", "Show help.");
  p.help->add_option("command", p.helpTopic, "Show help on command.");

  p.app = root.add_subcommand("app", "Run Nolvo FSA (default action)");

  p.service = root.add_subcommand("service", "Administer Nolvo FSA service");
  // Exactly one verb is required, so a bare `service` is a parse error. SelectedCommand relies on
  // this.
  p.service->require_subcommand(1);
  p.service->add_option("--name", params.ServiceName, "The service name (optional)")->capture_default_str();
  p.service->add_option("--type", params.ServiceType, "Install as user or system service")
      ->capture_default_str()
      ->check(CLI::IsMember({"system", "user"}));
  p.service->add_option("--user", params.ServiceUser, "The user to run the service as (optional)");
  p.install = p.service->add_subcommand("install", "Install the service");
  p.uninstall = p.service->add_subcommand("uninstall", "Uninstall the service");
  p.start = p.service->add_subcommand("start", "Start the service");
  p.stop = p.service->add_subcommand("stop", "Stop the service");
  // The empty group hides the verb from the help, but it still parses.
  p.run = p.service->add_subcommand("run", "Entrypoint of the service")->group("");
}

// The help text of the command that `help a b` names; an unknown name is an error.
Result<std::string> HelpFor(Parser& p, const std::vector<std::string>& topic) {
  const CLI::App* current = &p.root;
  // The command words before the current one, for the usage line. For `help service install` it
  // grows from the root's name to the root's name plus " service".
  std::string prefix;
  for (const auto& word : topic) {
    const CLI::App* next = nullptr;
    // The filter that accepts everything is needed: without one, get_subcommands returns only the
    // commands that were parsed.
    for (const CLI::App* sub : current->get_subcommands([](const CLI::App*) { return true; })) {
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) return Fail("expected command but got \"{}\"", word);
    prefix = prefix.empty() ? current->get_name() : prefix + " " + current->get_name();
    current = next;
  }
  return const_cast<CLI::App*>(current)->help(prefix);
}

Command SelectedCommand(const Parser& p) {
  if (p.service->parsed()) {
    if (p.install->parsed()) return Command::ServiceInstall;
    if (p.uninstall->parsed()) return Command::ServiceUninstall;
    if (p.start->parsed()) return Command::ServiceStart;
    if (p.stop->parsed()) return Command::ServiceStop;
    // Needs no test of its own, since a parsed `service` has exactly one verb and the other four
    // are ruled out above.
    return Command::ServiceRun;
  }
  if (p.help->parsed()) return Command::Help;
  // Reached both for the word `app` and for no command word.
  return Command::App;
}

}  // namespace

Result<ParsedCommandLine> ParseCommandLine(const std::vector<std::string>& args, const std::string& defaultConfigDir,
                                           const PathEnvironment& env) {
  ParsedCommandLine parsed;
  // Set before Declare, which captures the current value as the default shown in the help.
  parsed.params.ConfigDir = defaultConfigDir;
  Parser p;
  Declare(p, parsed.params);

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // CallForHelp derives from ParseError, so its handler has to come first; otherwise --help would
  // be reported as an error.
  try {
    p.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    parsed.command = Command::Help;
    // CLI11 passes this on to the parsed sub-command, so `service install --help` describes
    // install and not the root.
    parsed.helpText = p.root.help();
    return parsed;
  } catch (const CLI::ParseError& e) {
    return Fail("{}", e.what());
  }

  parsed.command = SelectedCommand(p);
  if (parsed.command == Command::Help) {
    auto text = HelpFor(p, p.helpTopic);
    if (!text) return std::unexpected(text.error());
    parsed.helpText = *text;
    return parsed;
  }
  // Counts occurrences instead of comparing values, so the default stays untouched unless the
  // option was really given.
  if (p.configDir->count() > 0) {
    auto dir = NormalizeConfigDir(parsed.params.ConfigDir, env);
    if (!dir) return std::unexpected(dir.error());
    parsed.params.ConfigDir = *dir;
  }
  return parsed;
}

namespace {

int RunMain(int argc, char** argv, WindowRunner runWindow) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Failing to find a default directory does not stop the program here; an empty text is passed
  // on, so help and an explicit --config-dir still work.
  const auto defaultDir = config::DefaultAppDir();
  auto parsed = ParseCommandLine(args, defaultDir ? *defaultDir : std::string(), ProcessPathEnvironment());
  if (!parsed) {
    ExitOnErr(parsed.error());
    return 0;
  }

  Status result = Ok();
  switch (parsed->command) {
    // The text is an argument and not the format string, so braces in it are printed as they are.
    case Command::Help: fmt::print(stderr, "{}", parsed->helpText); return 0;
    case Command::App: {
      // Only the window program opens the window; this one hands over to it before it has opened anything.
      if (!parsed->params.IsHeadless && !runWindow) {
        result = ExecWindowProgram(argv);
        break;
      }
      AppCmd cmd(std::move(runWindow));
      result = cmd.run(parsed->params);
      break;
    }
    case Command::ServiceInstall:
    case Command::ServiceUninstall:
    case Command::ServiceStart:
    case Command::ServiceStop:
    case Command::ServiceRun: {
      // In the same order as the Service commands in Command, because the position is computed:
      // ServiceStart lies two after ServiceInstall, so index 2 gives ServiceVerb::Start. A change
      // to one order needs the same change in the other.
      static const ServiceVerb kVerbs[] = {ServiceVerb::Install, ServiceVerb::Uninstall, ServiceVerb::Start,
                                           ServiceVerb::Stop, ServiceVerb::Run};
      const ServiceVerb verb = kVerbs[static_cast<int>(parsed->command) - static_cast<int>(Command::ServiceInstall)];
      // Run waits for the stop signals; they are blocked before the log starts its thread.
      if (verb == ServiceVerb::Run) BlockTerminationSignals();
      SystemdServiceManager manager;
      ServiceCmd cmd(parsed->params, manager);
      result = cmd.Execute(verb);
      break;
    }
  }
  ExitOnErr(result);
  return 0;
}

}  // namespace

int Main(int argc, char** argv, WindowRunner runWindow) {
  // Whatever escapes a command ends as an error message and exit status 1, never in std::terminate.
  try {
    return RunMain(argc, argv, std::move(runWindow));
  } catch (...) {
    ExitOnErr(Error(CurrentExceptionText()));
    return 1;
  }
}

}  // namespace nolvo::commands
