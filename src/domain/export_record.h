// The export journal's record of one task's export: whose it is, how far it got and what is left to say to the
// service. One record per task (a task is exported once, by one exporter); what its state means is said in
// domain/export_state.h. A plain value; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/entity_id.h"
#include "domain/export_state.h"
#include "domain/records.h"
#include "util/time.h"

namespace nolvo::domain {

struct ExportRecord {
  EntityId TaskId;
  ExporterId Exporter;
  std::string State{ExportState::Starting};
  // How often the current step was tried: starts sent, file writes, reports sent. Counted before a request goes
  // out, so that a record read after a crash tells whether the service may have seen it already.
  int Attempts = 0;
  // The service's start answer, once it was received.
  std::optional<TaskExportSpec> Spec;
  // The files written so far, as events list them (relative to the exporter's folder).
  std::vector<std::string> Written;
  // The error text reported to the service while the record is failing (and kept once it failed).
  std::string Failure;
  // The local write fault last said while the files wait for the disk; the same fault is not said again.
  std::string LocalFault;
  Time CreatedAt;
  Time UpdatedAt;
};

}  // namespace nolvo::domain
