// The simulator as one object: builds its components from SimOptions, serves the service API and the control
// interface on one loopback port from a pool of worker threads, and stops on request. Tests run it in-process;
// the nolvo-cloud-sim program wraps it with a command line.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "sim_options.h"
#include "sim_services.h"

namespace nolvo::cloudsim {

class ApiRoutes;
class ControlRoutes;
class SimHttpServer;

class CloudSimServer {
 public:
  // Loads the projects (seed, seed file or built-in demo) and builds the components; fails on a bad seed.
  static std::expected<std::unique_ptr<CloudSimServer>, std::string> Create(SimOptions options);
  ~CloudSimServer();

  // Binds the port and starts serving in the background; returns the bound port.
  std::expected<int, std::string> Start();
  // Stops serving and waits for the worker threads. Safe to call more than once.
  void Stop();

  int Port() const { return port_; }
  // "http://HOST:PORT", with IPv6 hosts in brackets.
  std::string BaseUrl() const;

  // Direct access for in-process tests.
  SimServices& Services() { return *services_; }

 private:
  CloudSimServer(SimOptions options, ProjectCatalog catalog);

  std::unique_ptr<SimServices> services_;
  std::unique_ptr<SimHttpServer> server_;
  std::unique_ptr<ApiRoutes> apiRoutes_;
  std::unique_ptr<ControlRoutes> controlRoutes_;
  std::thread listener_;
  int port_ = 0;
};

}  // namespace nolvo::cloudsim
