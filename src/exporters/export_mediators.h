// What the exporters need from the rest of the program, one small mediator per need: ExportCalls, the service's
// export endpoints, and ExportRecords, the export journal with the look-up of where a task came from. The
// application implements both once over its client and stores and owns them, longer than every agent; agents,
// runners and the export cycle hold them by reference. Tests give fakes.
//
// Threads: every exporter agent's pass and the exports running on the shared worker pool call them at once, so
// implementations must be safe to call from several threads.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/errors.h"
#include "domain/export_record.h"
#include "domain/records.h"
#include "domain/shared_record.h"
#include "ioutils/byte_stream.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::exporters {

using domain::SharedExporter;
using SharedExporterPtr = std::shared_ptr<SharedExporter>;

// Projects by their short id, as the service names them.
using ProjectIds = std::set<std::string, std::less<>>;

// A task that the service offers for export.
struct ExportableTask {
  domain::EntityId ID;
  std::string ProjectID;  // the project id as the service wrote it
};

// The start answer came, but it cannot be read: the service took the start and holds the task, so the export
// fails. Travels as the payload of the start's error; find it with As<UnreadableStartAnswer>(err).
struct UnreadableStartAnswer {};

// The service's export endpoints. The calls fail with an error that carries domain::ServiceRefusal when the
// service answered and will answer the same again (the task is not, or no longer, in the export state it
// expects); any other failure (no answer, a busy service) may pass.
class ExportCalls {
 public:
  virtual ~ExportCalls() = default;

  // The tasks offered for export whose project (by its short id) is among `projects`.
  virtual Result<std::vector<ExportableTask>> ListForExport(const Context& ctx, const ProjectIds& projects) = 0;
  virtual Result<domain::TaskExportSpec> StartExport(const Context& ctx, const domain::EntityId& taskId) = 0;
  virtual Status CompleteExport(const Context& ctx, const domain::EntityId& taskId) = 0;
  // `cause` is the error whose text is reported to the service.
  virtual Status FailExport(const Context& ctx, const domain::EntityId& taskId, const Error& cause) = 0;
  // The download streamed into `sink`, which is reset before the bytes of a repeated attempt.
  virtual Status DownloadFileContent(const Context& ctx, const std::string& url,
                                     const std::shared_ptr<ioutils::ByteSink>& sink) = 0;
};

// The export journal and what the exporters look up beside it.
class ExportRecords {
 public:
  virtual ~ExportRecords() = default;

  // Records the intent to export (before the start is sent). False when the task has a record already.
  virtual Result<bool> Begin(const domain::ExportRecord& record) = 0;
  // Writes the record's step over the state `from` it was read in, with `event` in the same write. False when
  // the stored record has left `from` meanwhile: nothing is written then, and the step is someone else's.
  virtual Result<bool> Step(const domain::ExportRecord& record, std::string_view from,
                            const std::optional<domain::Event>& event = std::nullopt) = 0;
  // The exporter's records with something due, oldest first.
  virtual Result<std::vector<domain::ExportRecord>> Unfinished(const domain::ExporterId& exporter) = 0;
  // The exporters that have exports with something due.
  virtual Result<std::vector<domain::ExporterId>> UnfinishedExporters() = 0;
  // Whether a file record of this installation holds the task (so it came from one of its trigger files).
  virtual Result<bool> FromThisInstallation(const domain::EntityId& taskId) = 0;
};

}  // namespace nolvo::exporters
