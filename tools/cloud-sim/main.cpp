// nolvo-cloud-sim: runs the simulated cloud service until interrupted. The one line it prints on standard output
// names the address it listens on, so scripts can start it on port 0 and read the port back.
#include <csignal>
#include <cstdio>

#include "cloud_sim_server.h"

int main(int argc, char** argv) {
  using namespace nolvo::cloudsim;

  auto options = ParseCommandLine(argc, argv);
  if (!options) return options.error();

  // Block the stop signals before any thread starts, so that every thread inherits the mask and only sigwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = CloudSimServer::Create(std::move(*options));
  if (!server) {
    std::fprintf(stderr, "nolvo-cloud-sim: %s\n", server.error().c_str());
    return 1;
  }
  auto port = (*server)->Start();
  if (!port) {
    std::fprintf(stderr, "nolvo-cloud-sim: %s\n", port.error().c_str());
    return 1;
  }
  std::printf("nolvo-cloud-sim listening on %s\n", (*server)->BaseUrl().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  (*server)->Stop();
  std::fprintf(stderr, "nolvo-cloud-sim: stopped\n");
  return 0;
}
