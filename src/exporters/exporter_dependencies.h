// Everything the exporter agents' export loops need from the rest of the program, behind one interface: the
// export endpoints of the service, the lookup that tells whether a task came from a file of this installation,
// and the activity log. The application implements it once over its client and stores and owns that one object,
// which outlives every agent; agents and runners hold it by reference. Tests give a fake.
//
// Threads: every exporter agent's loop and the exports running on the shared worker pool call it at once, so
// implementations must be safe to call from several threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/errors.h"
#include "domain/records.h"
#include "domain/shared_record.h"
#include "ioutils/byte_stream.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::exporters {

using domain::SharedExporter;
using SharedExporterPtr = std::shared_ptr<SharedExporter>;

// A task that the service offers for export.
struct ExportableTask {
  domain::EntityId ID;
  std::string ProjectID;  // the project id as the service wrote it
};

// The calls to the service fail with an error that carries domain::ServiceRefusal when the service answered and
// will answer the same again (the task is not, or no longer, in the export state it expects); any other failure
// (no answer, a busy service) may pass.
class ExporterDependencies {
 public:
  virtual ~ExporterDependencies() = default;

  virtual Result<std::vector<ExportableTask>> ListForExport(const Context& ctx) = 0;
  virtual Result<domain::TaskExportSpec> StartExport(const Context& ctx, const domain::EntityId& taskId) = 0;
  virtual Status CompleteExport(const Context& ctx, const domain::EntityId& taskId) = 0;
  // `cause` is the error whose text is reported to the service.
  virtual Status FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) = 0;
  // The download streamed into `sink`, which is reset before the bytes of a repeated attempt.
  virtual Status DownloadFileContent(const Context& ctx, const std::string& url,
                                     const std::shared_ptr<ioutils::ByteSink>& sink) = 0;

  // The file record that holds `taskId`; domain::ErrFileTaskStateNotFound when no record holds it.
  virtual Result<domain::FileTaskState> GetFileTaskStateByTaskId(const domain::EntityId& taskId) = 0;

  // An entry of the activity log.
  virtual Status AddEvent(const domain::Event& event) = 0;
};

}  // namespace nolvo::exporters
