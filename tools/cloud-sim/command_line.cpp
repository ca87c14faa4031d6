/*
 * Turns the program's arguments into SimOptions, or into an exit code when parsing ends early.
 * Options whose type CLI11 can fill are bound straight to the SimOptions members. The rest land in
 * local variables and are converted after the parse, where markers and fault rules get their own
 * syntax checks. Errors from those later checks are reported through CLI11 as well, so they look
 * like its own.
 */
#include <cctype>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "sim_options.h"

namespace nolvo::cloudsim {
namespace {

// Splits at the first '=' and lower-cases the text: "Draft=failed" gives the text "draft" with the
// outcome failed. In "a=b=c" the outcome looked up is "b=c". An empty text is refused, since every
// file name contains it.
std::expected<OutcomeMarker, std::string> ParseMarker(const std::string& spec) {
  const auto equals = spec.find('=');
  if (equals == std::string::npos || equals == 0) {
    return std::unexpected(fmt::format("marker '{}' is not of the form TEXT=OUTCOME", spec));
  }
  const auto outcome = OutcomeFromName(spec.substr(equals + 1));
  if (!outcome || *outcome == TaskOutcome::Normal) {
    return std::unexpected(fmt::format(
        "marker '{}': the outcome must be one of failed, timed-out, cancelled, rejected, bad-export", spec));
  }
  std::string text = spec.substr(0, equals);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the detour through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return OutcomeMarker{std::move(text), *outcome};
}

}  // namespace

std::expected<SimOptions, int> ParseCommandLine(int argc, char** argv) {
  SimOptions options;
  CLI::App app{"nolvo-cloud-sim: a local stand-in for the Nolvo cloud service's HTTP API"};

  // Starts from the SimOptions default, so the help shows the real value and leaving the option
  // out changes nothing.
  long long tokenLifetime = options.tokenLifetime.count();
  // Optional, because 0 is a valid time and must be told apart from an option that was not given.
  std::optional<long long> stepMs, queuedMs, runningMs;
  std::vector<std::string> markerSpecs, faultSpecs, codes;
  std::string idForm = "short";
  std::uint64_t faultSeed = options.faults.seed;

  app.add_option("--host", options.host, "Address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "Port to listen on; 0 picks a free one")->capture_default_str();
  app.add_option("--seed-file", options.seedFile, "JSON file with the projects to offer (default: a built-in demo)")
      ->check(CLI::ExistingFile);
  app.add_option("--client-id", options.clientId, "Client id accepted at /oauth/token")->capture_default_str();
  app.add_option("--client-secret", options.clientSecret, "Client secret accepted at /oauth/token")
      ->capture_default_str();
  app.add_option("--code", codes, "Key retrieval code to accept, once each; repeatable (default: ABC123)");
  app.add_option("--api-url", options.apiUrl,
                 "API base URL answered by a code redemption (default: derived from the request's host)");
  app.add_option("--token-lifetime", tokenLifetime, "Access token lifetime in seconds")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--step-ms", stepMs, "Time a task spends queued and again running, in ms (default 1000; 0: at once)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--queued-ms", queuedMs, "Time a task spends queued, in ms (overrides --step-ms)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--running-ms", runningMs, "Time a task spends running, in ms (overrides --step-ms)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--marker", markerSpecs,
                 "TEXT=OUTCOME: files whose name contains TEXT end in OUTCOME (failed, timed-out, cancelled, "
                 "rejected, bad-export); repeatable, replaces the defaults reject, fail, timeout, cancel, badexport");
  app.add_option("--fault", faultSpecs,
                 "ENDPOINT:KEY=VALUE[,...] fault rule; endpoints token, redeem, projects, tasks.create, tasks.list, "
                 "tasks.start_export, tasks.complete_export, tasks.fail_export, files or *; keys: a status code "
                 "(share), drop (share), delay (ms), delay-share, fail-next (count), fail-next-status, lose (share "
                 "of requests handled but never answered), lose-next (count); repeatable");
  app.add_option("--fault-seed", faultSeed, "Seed that decides which requests the fault rules hit")
      ->capture_default_str();
  app.add_option("--keep-bytes", options.keepBytesLimit, "Uploaded bytes kept per task")->capture_default_str();
  app.add_option("--id-form", idForm, "Form of \"id\" members: short (22 characters) or long (hyphenated UUID)")
      ->check(CLI::IsMember({"short", "long"}))
      ->capture_default_str();
  app.add_option("--threads", options.threads, "Worker threads serving connections")
      ->capture_default_str()
      ->check(CLI::Range(8, 1024));
  app.add_flag("--frozen-clock", options.frozenClock, "Let simulated time move only through /_sim/clock/advance");
  app.add_flag("--log-requests", options.logRequests, "Print one line per request on standard error");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help too. exit() prints the help or the error and returns the matching
    // code, 0 for help.
    return std::unexpected(app.exit(e));
  }

  auto usageError = [&](const std::string& message) {
    return std::unexpected(app.exit(CLI::ValidationError(message)));
  };
  options.tokenLifetime = std::chrono::seconds(tokenLifetime);
  // The shared step comes first so that the specific options can override it: --step-ms 500 with
  // --running-ms 2000 gives 500 ms queued and 2000 ms running.
  if (stepMs) options.timing.queued = options.timing.running = std::chrono::milliseconds(*stepMs);
  if (queuedMs) options.timing.queued = std::chrono::milliseconds(*queuedMs);
  if (runningMs) options.timing.running = std::chrono::milliseconds(*runningMs);
  // Codes given on the command line replace the default list instead of adding to it.
  if (!codes.empty()) options.codes = codes;
  // The IsMember check has let through only "short" and "long", so whatever is not "long" is
  // "short".
  options.idForm = idForm == "long" ? IdForm::Long : IdForm::Short;
  if (!markerSpecs.empty()) {
    // Cleared once before the loop: the first --marker drops all the defaults, and further ones
    // add up.
    options.markers.clear();
    for (const std::string& spec : markerSpecs) {
      auto marker = ParseMarker(spec);
      if (!marker) return usageError(marker.error());
      options.markers.push_back(std::move(*marker));
    }
  }
  options.faults.seed = faultSeed;
  for (const std::string& spec : faultSpecs) {
    auto rule = FaultInjector::RuleFromSpec(spec);
    if (!rule) return usageError(rule.error());
    options.faults.rules.push_back(std::move(*rule));
  }
  return options;
}

}  // namespace nolvo::cloudsim
