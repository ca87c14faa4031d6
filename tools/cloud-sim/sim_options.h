// Everything the simulator can be configured with, from the command line or, in tests, directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fault_injector.h"
#include "outcome_markers.h"
#include "sim_id.h"
#include "task_store.h"

namespace nolvo::cloudsim {

struct SimOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port

  std::string seedFile;                  // projects; empty: the built-in demo
  std::optional<nlohmann::json> seed;    // projects given directly (tests); wins over seedFile

  std::string clientId = "demo-client";
  std::string clientSecret = "demo-secret";
  std::vector<std::string> codes = {"ABC123"};
  std::chrono::seconds tokenLifetime{3600};
  // The API base URL that a redeemed code answers with; empty: the address the request came to, with a leading
  // "admin." host part turned into "api.".
  std::string apiUrl;

  StepTiming timing;
  std::vector<OutcomeMarker> markers = DefaultMarkers();
  FaultPlan faults;

  std::size_t keepBytesLimit = 64 * 1024 * 1024;  // uploaded bytes kept per task
  IdForm idForm = IdForm::Short;                  // how "id" members are written
  int threads = 32;
  bool frozenClock = false;  // time moves only by /_sim/clock/advance
  bool logRequests = false;  // one line per request on standard error
};

// Parses the command line. On --help or a usage error CLI11 has already printed its text; the error then holds
// the exit status to end with.
std::expected<SimOptions, int> ParseCommandLine(int argc, char** argv);

}  // namespace nolvo::cloudsim
