// What the export runner needs from the rest of the agent, as small interfaces: the export endpoints of the
// cloud service, the lookup that tells whether a task came from a file of this installation, and the
// activity log. The application core connects the real client and stores to them; tests use fakes.
// Implementations are called from every exporter agent's loop at once and must be safe for that.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

class ExportTasksClient {
 public:
  virtual ~ExportTasksClient() = default;
  virtual Result<std::vector<ExportableTask>> ListForExport(const Context& ctx) = 0;
  virtual Result<domain::TaskExportSpec> StartExport(const Context& ctx, const domain::EntityId& taskId) = 0;
  virtual Status CompleteExport(const Context& ctx, const domain::EntityId& taskId) = 0;
  // `cause` is the error whose text is reported to the service.
  virtual Status FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) = 0;
  virtual Result<std::string> GetFileContent(const Context& ctx, const std::string& url) = 0;
  // The download streamed into `sink`; clients that can only answer whole bytes fall back to GetFileContent.
  virtual Status DownloadFileContent(const Context& ctx, const std::string& url,
                                     const std::shared_ptr<ioutils::ByteSink>& sink) {
    auto bytes = GetFileContent(ctx, url);
    if (!bytes) return Fail(bytes.error());
    if (auto reset = sink->Reset(); !reset) return reset;
    return sink->Write(*bytes);
  }
};

class TaskOriginLookup {
 public:
  virtual ~TaskOriginLookup() = default;
  // The file record that holds `taskId`; persistence::ErrFileTaskStateNotFound when no record holds it.
  virtual Result<domain::FileTaskState> GetByTaskId(const domain::EntityId& taskId) = 0;
};

using domain::EventRecorder;

}  // namespace nolvo::exporters
