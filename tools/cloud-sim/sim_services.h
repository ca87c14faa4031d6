// The simulator's components, shared by its route handlers. Each component guards itself; this struct only
// bundles references and the few settings the routes read.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "code_book.h"
#include "fault_injector.h"
#include "project_catalog.h"
#include "request_stats.h"
#include "sim_clock.h"
#include "sim_options.h"
#include "task_history.h"
#include "task_store.h"
#include "token_issuer.h"

namespace nolvo::cloudsim {

// The current projects; the control interface may swap them while requests are served.
class CatalogSlot {
 public:
  explicit CatalogSlot(ProjectCatalog catalog) : catalog_(std::make_shared<const ProjectCatalog>(std::move(catalog))) {}

  std::shared_ptr<const ProjectCatalog> Get() const {
    std::lock_guard lock(mutex_);
    return catalog_;
  }
  void Set(ProjectCatalog catalog) {
    auto replacement = std::make_shared<const ProjectCatalog>(std::move(catalog));
    std::lock_guard lock(mutex_);
    catalog_ = std::move(replacement);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProjectCatalog> catalog_;
};

struct SimServices {
  SimServices(const SimOptions& opts, ProjectCatalog catalog)
      : options(opts),
        clock(opts.frozenClock),
        initialCatalog(catalog),
        catalog(std::move(catalog)),
        tasks(clock, opts.timing),
        tokens(clock, opts.clientId, opts.clientSecret, opts.tokenLifetime),
        codes(opts.codes),
        faults(opts.faults) {}

  const SimOptions options;
  SimClock clock;
  const ProjectCatalog initialCatalog;
  CatalogSlot catalog;
  TaskStore tasks;
  TaskHistory history;
  TokenIssuer tokens;
  CodeBook codes;
  FaultInjector faults;
  RequestStats stats;
};

}  // namespace nolvo::cloudsim
