#include "exporters/agent_runner.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "domain/json_text.h"
#include "exporters/export_target.h"
#include "fs/atomic_write.h"
#include "fs/beneath.h"
#include "fs/os_error.h"
#include "logging/guard.h"

namespace nolvo::exporters {

using domain::ExportDue;
using logging::F;
namespace ExportState = domain::ExportState;

namespace {

// True when the service answered and will answer the same again; false for failures that a later attempt may
// get past.
bool IsLastingRefusal(const Error& err) { return As<domain::ServiceRefusal>(err) != nullptr; }

// A download's destination: the temporary file that replaces the target once the download is whole.
class FileSink final : public ioutils::ByteSink {
 public:
  explicit FileSink(std::shared_ptr<fs::AtomicFileWriter> file) : file_(std::move(file)) {}
  Status Write(std::string_view bytes) override { return Watch(file_->Write(bytes)); }
  Status Reset() override { return Watch(file_->Reset()); }
  // The first failure of the file itself: a download that the sink broke off failed for that reason.
  const std::optional<Error>& Failure() const { return failure_; }

 private:
  Status Watch(Status status) {
    if (!status && !failure_) failure_ = status.error();
    return status;
  }
  std::shared_ptr<fs::AtomicFileWriter> file_;
  std::optional<Error> failure_;
};

std::string EventText(const domain::Event& event) {
  domain::Json j;
  to_json(j, event);
  return domain::JsonText(j);
}

}  // namespace

AgentRunner::AgentRunner(SharedExporterPtr exporter, ExportCalls& calls, ExportRecords& records,
                         pool::Pool* parallelPool, logging::Logger logger)
    : exporter_(std::move(exporter)),
      calls_(calls),
      records_(records),
      parallelPool_(parallelPool),
      logger_(std::move(logger)) {}

void AgentRunner::SetCanceller(std::function<void()> canceller) {
  std::lock_guard lock(cancellerMu_);
  canceller_ = std::move(canceller);
  fresh_ = true;
}

void AgentRunner::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(cancellerMu_);
    cancel = canceller_;
  }
  if (cancel) cancel();
}

Status AgentRunner::RunOnce(const Context& ctx, const Result<std::vector<domain::EntityId>>& waiting) {
  return guardedPass([&] { return runOnce(ctx, waiting); });
}

Status AgentRunner::guardedPass(const std::function<Status()>& pass) {
  std::lock_guard alone(passMu_);
  Status result = Fail("the pass failed unexpectedly");
  bool ended = false;
  RunGuarded(logger_, [&] {
    result = pass();
    ended = true;
  });
  if (!ended) forget();
  return result;
}

void AgentRunner::forget() {
  // A pass that failed unexpectedly may have lost the exports it held; the journal still has them all.
  std::lock_guard lock(mu_);
  loaded_ = false;
  open_.clear();
}

Status AgentRunner::load(bool clearFolder) {
  bool fresh = false;
  {
    std::lock_guard lock(cancellerMu_);
    std::swap(fresh, fresh_);
  }
  if (fresh) {
    // A kill leaves the temporary file of the write under way; no write of this exporter runs now.
    if (clearFolder) removeLeftTemporaryFiles();
    forget();  // a new start reads the journal afresh
  }
  {
    std::lock_guard lock(mu_);
    if (loaded_) return Ok();
  }
  auto unfinished = records_.Unfinished(exporter_->Id());
  if (!unfinished) return Fail(unfinished.error());
  std::lock_guard lock(mu_);
  open_.clear();
  for (auto& record : *unfinished) {
    known_.insert(record.TaskId);
    std::string stored = record.State;
    open_.push_back({std::move(record), std::move(stored), false});
  }
  if (!open_.empty()) {
    logger_.Info(fmt::format("Resuming {} unfinished exports", open_.size()));
  }
  loaded_ = true;
  return Ok();
}

void AgentRunner::removeLeftTemporaryFiles() {
  const std::string folder = exporter_->Folder();
  auto removed = fs::RemoveLeftTemporaryFiles(folder);
  if (!removed) {
    logger_.Warn(fmt::format("Could not look for temporary files left in the exporter folder: {}", removed.error()));
  } else if (*removed > 0) {
    logger_.Info(fmt::format("Removed {} temporary files left in the exporter folder by an interrupted export",
                             *removed),
                 {F("folder", folder)});
  }
}

std::vector<AgentRunner::Open> AgentRunner::begin(const std::vector<domain::EntityId>& waiting) {
  std::vector<Open> begun;
  const domain::Exporter exporter = exporter_->Get();
  for (const auto& taskId : waiting) {
    {
      std::lock_guard lock(mu_);
      if (known_.contains(taskId)) continue;
    }
    auto own = records_.FromThisInstallation(taskId);
    if (!own) {
      logger_.Error(fmt::format("Error checking export task '{}' is one processed by this agent: {}", taskId.String(),
                                own.error().Text()));
      continue;
    }
    if (!*own && !exporter.ExportAllTasks) continue;
    domain::ExportRecord record;
    record.TaskId = taskId;
    record.Exporter = exporter.ID;
    record.State = ExportState::Starting;
    record.Attempts = 1;  // the start about to be sent
    auto inserted = records_.Begin(record);
    if (!inserted) {
      logger_.With({F("task", taskId)})
          .Error(fmt::format("Could not record the export of task {} before starting it: {}", taskId.String(),
                             inserted.error().Text()));
      continue;  // not started: a later pass tries again
    }
    std::lock_guard lock(mu_);
    known_.insert(taskId);
    // Not inserted: the task has a record already (exported before, or taken by another exporter of the project).
    if (*inserted) begun.push_back({std::move(record), std::string(ExportState::Starting), true});
  }
  return begun;
}

Status AgentRunner::runOnce(const Context& ctx, const Result<std::vector<domain::EntityId>>& waiting) {
  if (auto loaded = load(); !loaded) {
    logger_.Error(fmt::format("Could not read the exports of this exporter: {}", loaded.error().Text()));
    return loaded;
  }
  std::vector<Open> fresh;
  if (waiting && !ctx.Cancelled()) fresh = begin(*waiting);
  driveOpen(ctx, std::move(fresh), [&](Open& open) { return advance(ctx, open); });
  if (ctx.Cancelled()) return Ok();
  if (!waiting) {
    const domain::EntityId projectId = exporter_->Id().ProjectId;
    logger_.Error(fmt::format("Error getting tasks waiting for export with project ID '{}': {}", projectId.String(),
                              waiting.error().Text()));
    return std::unexpected(waiting.error());
  }
  return Ok();
}

std::size_t AgentRunner::driveOpen(const Context& ctx, std::vector<Open> fresh, const std::function<Next(Open&)>& one) {
  std::vector<Open> work;
  {
    std::lock_guard lock(mu_);
    work.swap(open_);
  }
  // Exports begun earlier go first: their tasks are held by the service until they end.
  std::move(fresh.begin(), fresh.end(), std::back_inserter(work));
  std::vector<Next> outcomes(work.size(), Next::Wait);
  auto drive = [&](std::size_t i) {
    if (!ctx.Cancelled()) outcomes[i] = one(work[i]);
  };
  if (parallelPool_ == nullptr || work.size() < 2) {
    for (std::size_t i = 0; i < work.size(); ++i) drive(i);
  } else {
    // Each export waits mostly on the service (start, download, report), so the exports of one pass run side by
    // side on the shared worker pool, which bounds how many run at once. The pass ends when all have ended.
    pool::RunAll(*parallelPool_, work.size(), [&](std::size_t i) { RunGuarded(logger_, [&] { drive(i); }); });
  }
  std::vector<Open> still;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (outcomes[i] == Next::Wait) still.push_back(std::move(work[i]));
  }
  std::lock_guard lock(mu_);
  open_.insert(open_.begin(), std::make_move_iterator(still.begin()), std::make_move_iterator(still.end()));
  return still.size();
}

Status AgentRunner::Abandon(const Context& ctx, const std::string& reason) {
  return guardedPass([&]() -> Status {
    if (auto loaded = load(false); !loaded) return loaded;
    const std::size_t left = driveOpen(ctx, {}, [&](Open& open) {
      const ExportDue due = domain::DueOf(open.record.State);
      if (due == ExportDue::Start || due == ExportDue::Files) {
        const logging::Logger log = logger_.With({F("task", open.record.TaskId)});
        log.Warn(fmt::format("The export of task {} cannot be finished: {}", open.record.TaskId.String(), reason));
        if (const Next next = failing(open, log, reason); next != Next::Again) return next;
      }
      return advance(ctx, open);
    });
    if (left > 0) return Fail("{} exports wait to be reported to the service", left);
    return Ok();
  });
}

AgentRunner::Next AgentRunner::advance(const Context& ctx, Open& open) {
  const logging::Logger log = logger_.With({F("task", open.record.TaskId)});
  for (;;) {
    if (ctx.Cancelled()) return Next::Wait;
    const ExportDue due = domain::DueOf(open.record.State);
    if ((due == ExportDue::Start || due == ExportDue::Complete || due == ExportDue::Fail) && !open.counted) {
      // Every request but the first of a step is counted before it is sent: a start or report that the service
      // took while its answer was lost is only known by the count.
      ++open.record.Attempts;
      if (!step(open, log)) return Next::Done;
    }
    open.counted = false;
    Next next = Next::Done;
    switch (due) {
      case ExportDue::Start: next = start(ctx, open, log); break;
      case ExportDue::Files:
        try {
          next = write(ctx, open, log);
        } catch (...) {
          // The service holds the task until it hears an outcome, so a crash while writing still reports one.
          const std::string text = CurrentExceptionText("panic message not a string");
          LogPanic(log);
          next = failing(open, log, "panic: " + text);
        }
        break;
      case ExportDue::Complete: next = complete(ctx, open, log); break;
      case ExportDue::Fail: next = fail(ctx, open, log); break;
      case ExportDue::Nothing: return Next::Done;
    }
    if (next != Next::Again) return next;
  }
}

bool AgentRunner::step(Open& open, const logging::Logger& log, const std::optional<domain::Event>& event,
                       std::string_view eventFailureMessage) {
  auto stepped = records_.Step(open.record, open.stored, event);
  if (!stepped) {
    if (event) {
      log.Warn(fmt::format(fmt::runtime(eventFailureMessage), EventText(*event)), {F("error", stepped.error())});
    } else {
      log.Error(fmt::format("Could not record the export of task {} as {}: {}", open.record.TaskId.String(),
                            open.record.State, stepped.error().Text()));
    }
    return true;  // the stored state stays the older one, which the next step writes over
  }
  if (!*stepped) {
    log.Debug(fmt::format("The export of task {} was taken over by another pass", open.record.TaskId.String()));
    return false;
  }
  open.stored = open.record.State;
  return true;
}

AgentRunner::Next AgentRunner::start(const Context& ctx, Open& open, const logging::Logger& log) {
  domain::ExportRecord& record = open.record;
  auto spec = calls_.StartExport(ctx, record.TaskId);
  if (spec) {
    record.State = ExportState::Writing;
    record.Spec = std::move(*spec);
    record.Attempts = 0;
    return step(open, log) ? Next::Again : Next::Done;
  }
  if (ctx.Cancelled()) return Next::Wait;
  const Error& err = spec.error();
  if (As<UnreadableStartAnswer>(err) != nullptr) {
    log.Error(fmt::format("Error sending start_client_action?action=export request to API: {}", err.Text()));
    return failing(open, log, err.Text());
  }
  if (IsLastingRefusal(err) && record.Attempts > 1) {
    // An earlier start of ours may have been taken: the service holds the task and will not start it again.
    log.Error(fmt::format("The service refused to start the export of task {} again ({}); reporting it failed",
                          record.TaskId.String(), err.Text()));
    return failing(open, log, std::string(kInterruptedStart));
  }
  log.Error(fmt::format("Error sending start_client_action?action=export request to API: {}", err.Text()));
  if (IsLastingRefusal(err)) {
    // Refused at the only start sent: nothing was begun at the service. The record is dropped, and a later pass
    // tries again for as long as the service still offers the task.
    record.State = ExportState::Dropped;
    step(open, log);
    std::lock_guard lock(mu_);
    known_.erase(record.TaskId);
    return Next::Done;
  }
  return Next::Wait;  // sent again in the next pass
}

AgentRunner::Next AgentRunner::write(const Context& ctx, Open& open, const logging::Logger& log) {
  static const std::vector<domain::DocumentExportSpec> kNoDocuments;
  domain::ExportRecord& record = open.record;
  const auto& documents = record.Spec && record.Spec->Documents ? *record.Spec->Documents : kNoDocuments;
  if (folderHere_ && !folderHere_()) return Next::Wait;  // written once the folder is back; the agent says why
  Written written = writeFiles(ctx, log, documents);
  if (written.err && ctx.Cancelled()) {
    // Stopped (exporter disabled, program ending), not failed: the journal keeps the export for the next start.
    log.Info(fmt::format("Export of task {} interrupted by a stop; it will be exported later", record.TaskId.String()));
    return Next::Wait;
  }
  if (written.err && written.local) {
    // A full, read-only or forbidden local folder is no fault of the task: the service is not told that the
    // export failed (it would label a good document failed), and the files are written again in the next passes,
    // across restarts, until the file system takes them. The fault is said once (a log line and an
    // "exporter-error" event), and again only when it changes.
    const std::string text = written.err->Text();
    if (domain::IsWaitingForDisk(record.State) && record.LocalFault == text) {
      log.Debug(fmt::format("The exported files still cannot be written: {}", text));
      return Next::Wait;
    }
    log.Error(fmt::format("Could not write the exported files, trying again in the next cycle: {}", text));
    record.State = ExportState::WaitingForDisk;
    record.LocalFault = text;
    record.Written = written.paths;
    const domain::Event notice = domain::NewExporterErrorEvent(
        exporter_->Get(), record.TaskId, std::move(written.paths), text + " (the export is tried again in the next cycle)");
    return step(open, log, notice, "Could not add task export error event to events store: {}") ? Next::Wait
                                                                                                 : Next::Done;
  }
  if (domain::IsWaitingForDisk(record.State)) log.Info("The exported files could be written again");
  if (!written.err) {
    log.Debug("Successfully wrote files. Sending complete_client_action request to API...");
    record.State = ExportState::Completing;
    record.Written = std::move(written.paths);
    record.LocalFault.clear();
    record.Attempts = 1;  // the report about to be sent
    open.counted = true;
    return step(open, log) ? Next::Again : Next::Done;
  }
  // A download that found no answer, or a busy service, is tried again in the next passes before the export is
  // given up: the service would otherwise record a good document as failed over a passing fault.
  const int attempt = record.Attempts + 1;
  if (written.retryable && attempt < maxWriteAttempts_) {
    log.Warn(fmt::format("Could not write files, trying again in the next cycle: {}", written.err->Text()));
    record.Attempts = attempt;
    record.Written = std::move(written.paths);
    return step(open, log) ? Next::Wait : Next::Done;
  }
  log.Error(fmt::format("Error writing files: {}", written.err->Text()));
  record.Written = std::move(written.paths);
  return failing(open, log, written.err->Text());
}

AgentRunner::Next AgentRunner::failing(Open& open, const logging::Logger& log, const std::string& failure) {
  domain::ExportRecord& record = open.record;
  record.State = ExportState::Failing;
  record.Failure = failure;
  record.LocalFault.clear();
  record.Attempts = 1;  // the report about to be sent
  open.counted = true;
  const domain::Event event = domain::NewExporterErrorEvent(exporter_->Get(), record.TaskId, record.Written, failure);
  return step(open, log, event, "Could not add task export error event to events store: {}") ? Next::Again
                                                                                             : Next::Done;
}

AgentRunner::Next AgentRunner::complete(const Context& ctx, Open& open, const logging::Logger& log) {
  domain::ExportRecord& record = open.record;
  Status sent = calls_.CompleteExport(ctx, record.TaskId);
  if (!sent && ctx.Cancelled()) return Next::Wait;
  // A refusal of a repeated report most likely answers a report the service took before the agent heard it.
  if (sent || (IsLastingRefusal(sent.error()) && record.Attempts > 1)) {
    log.Debug(fmt::format("Exported task {}", record.TaskId.String()));
    record.State = ExportState::Completed;
    const domain::Event event = domain::NewExporterSuccessEvent(exporter_->Get(), record.TaskId, record.Written);
    step(open, log, event, "Could not add task export success event to events store: {}");
    return Next::Done;
  }
  const Error& err = sent.error();
  sayReportFailed(log, record, err, "Could not send complete_client_action request to API: {}");
  if (IsLastingRefusal(err)) {
    // The service will not take the completion (the task left its export state meanwhile): the files are there,
    // but the user is told that the service did not hear of them.
    record.State = ExportState::Dropped;
    record.Failure = fmt::format("the service refused the completion of the export: {}", err.Text());
    const domain::Event event =
        domain::NewExporterErrorEvent(exporter_->Get(), record.TaskId, record.Written, record.Failure);
    step(open, log, event, "Could not add task export error event to events store: {}");
    return Next::Done;
  }
  return Next::Wait;  // repeated in the next pass
}

void AgentRunner::sayReportFailed(const logging::Logger& log, const domain::ExportRecord& record, const Error& err,
                                  std::string_view firstMessage) {
  if (record.Attempts > 1) {
    log.Error(fmt::format("Could not repeat the export outcome of task {}: {}", record.TaskId.String(), err.Text()));
  } else {
    log.Error(fmt::format(fmt::runtime(firstMessage), err.Text()));
  }
}

AgentRunner::Next AgentRunner::fail(const Context& ctx, Open& open, const logging::Logger& log) {
  domain::ExportRecord& record = open.record;
  Status sent = calls_.FailExport(ctx, record.TaskId, Error(record.Failure));
  if (!sent && ctx.Cancelled()) return Next::Wait;
  if (sent) {
    record.State = ExportState::Failed;
    step(open, log);
    return Next::Done;
  }
  const Error& err = sent.error();
  sayReportFailed(log, record, err, "Could not send export failed request to API: {}");
  if (IsLastingRefusal(err)) {
    // Taken before (a repeated report), or the service does not hold the task any more: nothing more to say.
    record.State = record.Attempts > 1 ? ExportState::Failed : ExportState::Dropped;
    step(open, log);
    return Next::Done;
  }
  return Next::Wait;  // repeated in the next pass
}

AgentRunner::Written AgentRunner::writeFiles(const Context& ctx, const logging::Logger& log,
                                             const std::vector<domain::DocumentExportSpec>& documents) {
  Written out;
  auto fail = [&](const Error& err) {
    out.err = err;
    out.local = fs::IsLocalWriteFault(err) || fs::IsFolderUnavailable(err);
    return out;
  };
  const std::string folder = exporter_->Folder();
  for (const auto& document : documents) {
    if (!document.Files) continue;
    for (const auto& file : *document.Files) {
      auto target = ResolveExportTarget(folder, file.Folder, file.FileName);
      if (!target) return fail(target.error());
      // Every folder on the way is opened below the exporter's folder without following a link, and the file is
      // written and renamed into place through the last one, so that nothing planted there leads outside.
      const auto slash = target->reportedPath.rfind('/');
      const std::string subfolder = slash == std::string::npos ? "" : target->reportedPath.substr(0, slash);
      const std::string name =
          slash == std::string::npos ? target->reportedPath : target->reportedPath.substr(slash + 1);
      auto dir = fs::FolderBeneath::Open(folder, subfolder, 0755);
      if (!dir) return fail(dir.error());
      if (file.Source == "content") {
        if (auto wrote = fs::WriteFileAtomicallyIn(*dir, name, file.Content, 0666); !wrote) {
          return fail(wrote.error());
        }
      } else {
        // Streamed into the temporary file that then replaces the target, so a file of any size costs no memory
        // and a failed download leaves the target as it was.
        auto writer = fs::AtomicFileWriter::CreateIn(*dir, name, 0666);
        if (!writer) return fail(writer.error());
        auto sink = std::make_shared<FileSink>(*writer);
        if (auto downloaded = calls_.DownloadFileContent(ctx, file.URL, sink); !downloaded) {
          // The download broke off because the file could not take its bytes: that is the failure to judge.
          if (sink->Failure()) return fail(*sink->Failure());
          fail(downloaded.error());
          out.retryable = !IsLastingRefusal(downloaded.error());
          return out;
        }
        if (auto committed = (*writer)->Commit(); !committed) return fail(committed.error());
      }
      log.Debug(fmt::format("Wrote file '{}'", target->file));
      out.paths.push_back(target->reportedPath);
    }
  }
  return out;
}

}  // namespace nolvo::exporters
