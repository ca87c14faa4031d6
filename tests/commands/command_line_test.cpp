/*
 * Feeds argument lists to the parser and checks the command and parameters, or the error text,
 * that come back. One helper expects success and returns the parsed value, the other expects
 * failure and returns the error text. Both pass the same default directory and the same fixed
 * environment, so the results do not depend on the machine. The tests share constants and no
 * changing state, so they can run in any order.
 */
#include "commands/command_line.h"

#include <gtest/gtest.h>

namespace nolvo::commands {
namespace {

// Home and working directory are fixed here, so expected paths such as /work/dir/x stay constant
// whatever account or folder runs the test.
const PathEnvironment kEnv{
    .homeDir = []() -> Result<std::string> { return std::string("/home/ann"); },
    .workingDir = []() -> Result<std::string> { return std::string("/work/dir"); },
};
const std::string kDefaultDir = "/home/ann/.nolvo/file-system-agent";

// A failed parse is recorded as a non-fatal failure and replaced by a default-constructed value,
// so the caller's later checks still run. The error text is read only when there is no value.
ParsedCommandLine Parse(const std::vector<std::string>& args) {
  auto parsed = ParseCommandLine(args, kDefaultDir, kEnv);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().Text());
  return parsed.value_or(ParsedCommandLine{});
}

// An unexpected success returns an empty text. Callers that expect a non-empty text, or search for
// a word in it, then fail as well.
std::string ParseError(const std::vector<std::string>& args) {
  auto parsed = ParseCommandLine(args, kDefaultDir, kEnv);
  EXPECT_FALSE(parsed.has_value());
  return parsed ? "" : parsed.error().Text();
}

TEST(CommandLineTest, NoArgumentsRunsTheAppInWindowModeWithTheDefaultDirectory) {
  const auto parsed = Parse({});
  EXPECT_EQ(parsed.command, Command::App);
  EXPECT_FALSE(parsed.params.IsHeadless);
  EXPECT_EQ(parsed.params.ConfigDir, kDefaultDir);
  EXPECT_EQ(parsed.params.ServiceName, "nolvo-fsa");
  EXPECT_EQ(parsed.params.ServiceType, "system");
  EXPECT_EQ(parsed.params.ServiceUser, "");
}

TEST(CommandLineTest, SharedOptionsWorkBeforeAndAfterTheCommandWord) {
  // The rows differ only in order and in the "--config-dir=x" spelling, and must all give the same
  // result: the relative x is joined to the fake working directory as /work/dir/x.
  const std::vector<std::vector<std::string>> forms = {
      {"--headless", "--config-dir", "x"},
      {"--headless", "app", "--config-dir", "x"},
      {"app", "--config-dir", "x", "--headless"},
      {"--config-dir", "x", "app", "--headless"},
      {"--config-dir=x", "app", "--headless"},
  };
  for (const auto& args : forms) {
    // The trace names a row by its first two words, so a row needs at least two elements.
    SCOPED_TRACE(args.front() + " " + args[1]);
    const auto parsed = Parse(args);
    EXPECT_EQ(parsed.command, Command::App);
    EXPECT_TRUE(parsed.params.IsHeadless);
    EXPECT_EQ(parsed.params.ConfigDir, "/work/dir/x");
  }
}

TEST(CommandLineTest, ConfigDirNormalisation) {
  // For example "./a//b/../c/" is joined to /work/dir, the double slash collapses, "b/.." cancels
  // out and the trailing slash goes, which leaves /work/dir/a/c. The root keeps its slash.
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/home/ann"},
      {"~/agent", "/home/ann/agent"},
      {"~/agent/../other/", "/home/ann/other"},
      {"rel", "/work/dir/rel"},
      {"./a//b/../c/", "/work/dir/a/c"},
      {"../up", "/work/up"},
      {"/abs//path/.", "/abs/path"},
      {"/", "/"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(Parse({"--config-dir", value}).params.ConfigDir, expected) << value;
  }
  // A tilde directly followed by a name is refused instead of being read as a relative path, also
  // when the option follows a sub-command.
  EXPECT_EQ(ParseError({"--config-dir", "~nobody/x"}), "cannot expand user-specific home dir");
  EXPECT_EQ(ParseError({"service", "install", "--config-dir", "~x"}), "cannot expand user-specific home dir");
  // The last of several values counts.
  EXPECT_EQ(Parse({"--config-dir", "a", "app", "--config-dir", "b"}).params.ConfigDir, "/work/dir/b");
}

TEST(CommandLineTest, DefaultDirectoryIsNotRewritten) {
  // The default is handed through as given: an empty one stays empty and does not become the
  // working directory.
  auto parsed = ParseCommandLine({"app"}, "", kEnv);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->params.ConfigDir, "");
}

TEST(CommandLineTest, ServiceSubCommandsAndTheirOptions) {
  const std::pair<const char*, Command> verbs[] = {{"install", Command::ServiceInstall},
                                                   {"uninstall", Command::ServiceUninstall},
                                                   {"start", Command::ServiceStart},
                                                   {"stop", Command::ServiceStop},
                                                   {"run", Command::ServiceRun}};
  for (const auto& [word, command] : verbs) EXPECT_EQ(Parse({"service", word}).command, command) << word;

  const auto a = Parse({"service", "install", "--type", "user", "--name", "x", "--user", "bob"});
  EXPECT_EQ(a.params.ServiceType, "user");
  EXPECT_EQ(a.params.ServiceName, "x");
  EXPECT_EQ(a.params.ServiceUser, "bob");
  // Options may stand between "service" and its verb, and a shared option may still follow the
  // verb.
  const auto b = Parse({"--config-dir", "c", "service", "--name", "y", "start", "--headless"});
  EXPECT_EQ(b.command, Command::ServiceStart);
  EXPECT_EQ(b.params.ServiceName, "y");
  EXPECT_EQ(b.params.ConfigDir, "/work/dir/c");
}

TEST(CommandLineTest, ParseErrors) {
  EXPECT_NE(ParseError({"service"}), "");
  // A search for the offending word makes sure that the message quotes it. The rows compared with
  // "" only ask for some error.
  EXPECT_NE(ParseError({"service", "install", "--type", "other"}).find("other"), std::string::npos);
  EXPECT_NE(ParseError({"--bogus"}).find("--bogus"), std::string::npos);
  EXPECT_NE(ParseError({"frobnicate"}).find("frobnicate"), std::string::npos);
  EXPECT_NE(ParseError({"app", "service", "install"}), "");
  EXPECT_NE(ParseError({"app", "extra"}), "");
  EXPECT_NE(ParseError({"--name", "x"}), "");  // a service option outside the service command
  EXPECT_NE(ParseError({"service", "install", "uninstall"}), "");
  // Help follows the words down the command tree and reports the first one that it cannot resolve.
  EXPECT_EQ(ParseError({"help", "service", "nothing"}), "expected command but got \"nothing\"");
}

TEST(CommandLineTest, HelpNamesCommandsAndDefaultsAndHidesRun) {
  const auto root = Parse({"--help"});
  ASSERT_EQ(root.command, Command::Help);
  for (const char* text : {"Nolvo File System Agent", "Intelligent document processing in the cloud",
                           "The configuration directory", kDefaultDir.c_str(), "Run without GUI", "false",
                           "Show help.", "Run Nolvo FSA (default action)", "Administer Nolvo FSA service"}) {
    EXPECT_NE(root.helpText.find(text), std::string::npos) << text << "\n" << root.helpText;
  }
  const auto service = Parse({"help", "service"});
  ASSERT_EQ(service.command, Command::Help);
  for (const char* text : {"Install the service", "Uninstall the service", "Start the service", "Stop the service",
                           "The service name (optional)", "nolvo-fsa", "Install as user or system service", "system",
                           "The user to run the service as (optional)"}) {
    EXPECT_NE(service.helpText.find(text), std::string::npos) << text << "\n" << service.helpText;
  }
  // The "run" verb still parses, but its description must not appear in the listing.
  EXPECT_EQ(service.helpText.find("Entrypoint of the service"), std::string::npos);
  // Both ways of asking for help must give identical text.
  EXPECT_EQ(Parse({"service", "--help"}).helpText, service.helpText);
  // The sub-command's help also shows the options that its parents accept after its word.
  EXPECT_NE(Parse({"app", "--help"}).helpText.find("--headless"), std::string::npos);
  EXPECT_NE(Parse({"help", "service", "install"}).helpText.find("Install the service"), std::string::npos);
}

TEST(CommandLineTest, WebAddressIsOffByDefaultAndCheckedWhereverItIsGiven) {
  EXPECT_EQ(Parse({}).params.WebAddress, "");
  // The element type is spelled out because a range-for cannot deduce one from nested brace lists.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--web-address", "127.0.0.1:0", "app", "--headless"},
           {"app", "--headless", "--web-address", "127.0.0.1:0"},
           {"service", "install", "--web-address", "127.0.0.1:0"}}) {
    EXPECT_EQ(Parse(args).params.WebAddress, "127.0.0.1:0") << args[0];
  }
  // A bare port is refused while parsing, so a bad address never gets as far as a running command.
  EXPECT_NE(ParseError({"app", "--web-address", "8080"}).find("invalid web address '8080'"), std::string::npos);
}

}  // namespace
}  // namespace nolvo::commands
