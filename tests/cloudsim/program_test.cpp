// The nolvo-cloud-sim program: its command line, its start-up line and its clean stop on a signal.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>

#include <string>
#include <vector>

#include "sim_options.h"
#include "support/program_process.h"

namespace nolvo::cloudsim {
namespace {

// Takes the arguments by value because ParseCommandLine needs writable strings. The pointers lead
// into this copy, which lives until the call returns.
std::expected<SimOptions, int> Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "nolvo-cloud-sim");
  std::vector<char*> argv;
  // The loop must go by reference: pointers into per-iteration copies would dangle.
  for (std::string& arg : args) argv.push_back(arg.data());
  // Ends the array with a null pointer as main's argv does; the count passed on leaves it out.
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, DefaultsSuitTheQuickStart) {
  const auto options = Parse({});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->host, "127.0.0.1");
  // Port 0 lets the system pick a free port, so the real one is only known from the start-up line.
  EXPECT_EQ(options->port, 0);
  EXPECT_EQ(options->clientId, "demo-client");
  EXPECT_EQ(options->clientSecret, "demo-secret");
  EXPECT_EQ(options->codes, std::vector<std::string>{"ABC123"});
  EXPECT_EQ(options->timing.queued, std::chrono::milliseconds(1000));
  EXPECT_EQ(options->markers.size(), DefaultMarkers().size());
  EXPECT_TRUE(options->faults.rules.empty());
}

TEST(CommandLine, OptionsAreTakenOver) {
  const auto options = Parse({"--port", "8123", "--client-id", "me", "--client-secret", "pw", "--code", "AAA111",
                              "--code", "BBB222", "--token-lifetime", "30", "--step-ms", "0", "--running-ms", "50",
                              "--marker", "Broken=failed", "--fault", "tasks.create:503=0.1", "--fault-seed", "9",
                              "--id-form", "long", "--keep-bytes", "100"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->port, 8123);
  EXPECT_EQ(options->clientId, "me");
  // The option can be repeated, and the given codes take the place of the default ABC123.
  EXPECT_EQ(options->codes, (std::vector<std::string>{"AAA111", "BBB222"}));
  EXPECT_EQ(options->tokenLifetime, std::chrono::seconds(30));
  // --step-ms reaches the queued time, while --running-ms, given beside it, decides the running
  // time on its own.
  EXPECT_EQ(options->timing.queued, std::chrono::milliseconds(0));
  EXPECT_EQ(options->timing.running, std::chrono::milliseconds(50));
  // Only the given marker is in the list, with no default kept beside it. Its text is stored in
  // lower case, so Broken becomes broken.
  ASSERT_EQ(options->markers.size(), 1u);
  EXPECT_EQ(options->markers[0].text, "broken");
  EXPECT_EQ(options->markers[0].outcome, TaskOutcome::Failed);
  ASSERT_EQ(options->faults.rules.size(), 1u);
  EXPECT_EQ(options->faults.seed, 9u);
  EXPECT_EQ(options->idForm, IdForm::Long);
  EXPECT_EQ(options->keepBytesLimit, 100u);
}

TEST(CommandLine, UsageErrorsEndWithANonZeroStatus) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--marker", "nothing"}, {"--marker", "x=normal"}, {"--fault", "bogus"}, {"--id-form", "medium"},
           {"--step-ms", "-1"}, {"--threads", "2"}, {"--no-such-option"}}) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // The parser's output is captured to keep the test log readable. Both captures are ended
    // before the assertions, since a failed one would leave the loop with them still active.
    const auto options = Parse(args);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    // This must stop the test, because asking for the error of a result that holds a value is
    // undefined.
    ASSERT_FALSE(options) << args[0];
    EXPECT_NE(options.error(), 0) << args[0];
  }
}

TEST(Program, PrintsItsAddressServesAndStopsCleanlyOnSigterm) {
  nolvo::testing::TempDir dir;
  nolvo::testing::ProgramProcess sim(
      {.program = NOLVO_CLOUD_SIM_BINARY, .args = {"--port", "0", "--step-ms", "0"}, .outputDir = dir.path()});
  // The program is started on port 0, so its first output line is the only source of the port
  // number.
  const std::string line = sim.FirstLine();
  const std::string prefix = "nolvo-cloud-sim listening on http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  // The conversion reads the digits after the prefix and ignores whatever follows them. The check
  // above makes sure that the cut is at the right place.
  const int port = std::stoi(line.substr(prefix.size()));

  httplib::Client client("127.0.0.1", port);
  const auto health = client.Get("/_sim/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const auto token = client.Post("/oauth/token", "client_id=demo-client&client_secret=demo-secret&grant_type=client_credentials",
                                 "application/x-www-form-urlencoded");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 200);

  sim.Signal(SIGTERM);
  const auto status = sim.Wait();
  // A process that did not handle SIGTERM would be killed by it and have no exit code. A normal
  // exit with 0 shows that the program caught the signal and shut down by itself.
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
}

}  // namespace
}  // namespace nolvo::cloudsim
