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

using logging::F;

namespace {

// The text of the failure being handled, as it is reported to the service; call only inside a catch block.
std::string PanicText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "panic message not a string";
  }
}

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

}  // namespace

AgentRunner::AgentRunner(SharedExporterPtr exporter, ExporterDependencies& deps, pool::Pool* parallelPool,
                         logging::Logger logger)
    : exporter_(std::move(exporter)), deps_(deps), parallelPool_(parallelPool), logger_(std::move(logger)) {}

void AgentRunner::SetCanceller(std::function<void()> canceller) {
  std::lock_guard lock(cancellerMu_);
  canceller_ = std::move(canceller);
}

void AgentRunner::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(cancellerMu_);
    cancel = canceller_;
  }
  if (cancel) cancel();
}

bool AgentRunner::AlreadyExported(const domain::EntityId& taskId) const {
  std::lock_guard lock(mu_);
  return tasksAlreadyExported_.contains(taskId);
}

Status AgentRunner::RunOnce(const Context& ctx) {
  Status result = Ok();
  RunGuarded(logger_, [&] { result = runOnce(ctx); });
  return result;
}

Result<std::vector<domain::EntityId>> AgentRunner::tasksWaitingForExport(const Context& ctx,
                                                                         const domain::EntityId& projectId) {
  auto tasks = deps_.ListForExport(ctx);
  if (!tasks) return std::unexpected(tasks.error());
  const std::string project = projectId.String();
  std::vector<domain::EntityId> ids;
  std::lock_guard lock(mu_);
  for (const auto& task : *tasks) {
    if (task.ProjectID != project || tasksAlreadyExported_.contains(task.ID)) continue;
    // An export whose files wait for the local file system is written again from its pending write.
    if (std::any_of(pendingWrites_.begin(), pendingWrites_.end(),
                    [&](const PendingWrite& w) { return w.taskId == task.ID; }))
      continue;
    ids.push_back(task.ID);
  }
  return ids;
}

Status AgentRunner::runOnce(const Context& ctx) {
  deliverOutcomes(ctx);
  retryWrites(ctx);
  const domain::EntityId projectId = exporter_->Id().ProjectId;
  auto work = tasksWaitingForExport(ctx, projectId);
  if (ctx.Cancelled()) return Ok();
  if (!work) {
    logger_.Error(fmt::format("Error getting tasks waiting for export with project ID '{}': {}", projectId.String(),
                              work.error().Text()));
    return std::unexpected(work.error());
  }
  std::vector<domain::EntityId> chosen;
  for (const auto& taskId : *work) {
    auto origin = deps_.GetFileTaskStateByTaskId(taskId);
    bool exportIt = true;
    if (!origin) {
      if (Is(origin.error(), domain::ErrFileTaskStateNotFound)) {
        exportIt = exporter_->Get().ExportAllTasks;
      } else {
        logger_.Error(fmt::format("Error checking export task '{}' is one processed by this agent: {}", taskId.String(),
                                  origin.error().Text()));
        exportIt = false;
      }
    }
    if (exportIt) chosen.push_back(taskId);
  }
  exportAll(ctx, chosen);
  return Ok();
}

void AgentRunner::exportAll(const Context& ctx, const std::vector<domain::EntityId>& tasks) {
  if (parallelPool_ == nullptr || tasks.size() < 2) {
    for (const auto& taskId : tasks) {
      IgnoreError(exportTask(ctx, taskId), "the export has logged its failure");
      if (ctx.Cancelled()) return;
    }
    return;
  }
  // Each export waits mostly on the service (start, download, report), so the exports found in one cycle run side
  // by side on the shared worker pool, which bounds how many run at once. The cycle ends when all have ended.
  pool::RunAll(*parallelPool_, tasks.size(), [&](std::size_t i) {
    if (ctx.Cancelled()) return;
    RunGuarded(logger_, [&] { IgnoreError(exportTask(ctx, tasks[i]), "the export has logged its failure"); });
  });
}

Status AgentRunner::exportTask(const Context& ctx, const domain::EntityId& taskId) {
  auto spec = deps_.StartExport(ctx, taskId);
  if (!spec && ctx.Cancelled()) return Ok();
  if (!spec) {
    logger_.With({F("task", taskId)})
        .Error(fmt::format("Error sending start_client_action?action=export request to API: {}", spec.error().Text()));
    return std::unexpected(spec.error());
  }
  return writeAndReport(ctx, taskId, *spec, 1);
}

Status AgentRunner::writeAndReport(const Context& ctx, const domain::EntityId& taskId,
                                   const domain::TaskExportSpec& spec, int attempt) {
  const logging::Logger log = logger_.With({F("task", taskId)});
  bool reported = false;
  try {
    return finishExport(ctx, taskId, spec, log, reported, attempt);
  } catch (...) {
    const std::string text = PanicText();
    LogPanic(log);
    if (reported) return Ok();
    // The service holds the task in its export state until it hears an outcome, so a crash still reports one.
    Status failed = deps_.FailExport(ctx, taskId, Error("panic: " + text));
    if (!failed) {
      log.Error(fmt::format("Could not send export failed request to API: {}", failed.error().Text()));
    }
    return failed;
  }
}

void AgentRunner::retryWrites(const Context& ctx) {
  std::vector<PendingWrite> due;
  {
    std::lock_guard lock(mu_);
    due.swap(pendingWrites_);
  }
  for (std::size_t i = 0; i < due.size(); ++i) {
    if (ctx.Cancelled()) {
      std::lock_guard lock(mu_);
      pendingWrites_.insert(pendingWrites_.end(), std::make_move_iterator(due.begin() + i),
                            std::make_move_iterator(due.end()));
      return;
    }
    IgnoreError(writeAndReport(ctx, due[i].taskId, due[i].spec, due[i].attempt), "the export has logged its failure");
  }
}

Status AgentRunner::finishExport(const Context& ctx, const domain::EntityId& taskId, const domain::TaskExportSpec& spec,
                                 const logging::Logger& log, bool& reported, int attempt) {
  static const std::vector<domain::DocumentExportSpec> kNoDocuments;
  Written written = writeFiles(ctx, log, spec.Documents ? *spec.Documents : kNoDocuments);
  if (written.err && ctx.Cancelled()) {
    // Stopped (exporter disabled, program ending), not failed: nothing is reported or recorded, and the task
    // stays waiting for export, so a later pass or the next start exports it.
    log.Info(fmt::format("Export of task {} interrupted by a stop; it will be exported later", taskId.String()));
    std::lock_guard lock(mu_);
    tasksAlreadyExported_.erase(taskId);  // set by an earlier attempt of a write that is being retried
    return Ok();
  }
  if (written.err && written.local) return waitForLocalFileSystem(taskId, spec, log, written, attempt);
  {
    std::lock_guard lock(mu_);
    if (localFaults_.erase(taskId) > 0) log.Info("The exported files could be written again");
    tasksAlreadyExported_.insert(taskId);
    // A download that found no answer, or a busy service, is tried again in the next cycles before the export
    // is given up: the service would otherwise record a good document as failed over a passing fault.
    if (written.err && written.retryable && attempt < maxWriteAttempts_ && !ctx.Cancelled()) {
      log.Warn(fmt::format("Could not write files, trying again in the next cycle: {}", written.err->Text()));
      pendingWrites_.push_back({taskId, spec, attempt + 1});
      return Ok();
    }
  }
  if (written.err) log.Error(fmt::format("Error writing files: {}", written.err->Text()));
  const domain::Exporter record = exporter_->Get();
  if (written.err) {
    Status failed = deps_.FailExport(ctx, taskId, *written.err);
    reported = true;
    if (!failed) {
      log.Error(fmt::format("Could not send export failed request to API: {}", failed.error().Text()));
      if (!IsLastingRefusal(failed.error())) {
        std::lock_guard lock(mu_);
        undelivered_.push_back({taskId, written.err, written.paths});
      }
    }
    addEvent(log, domain::NewExporterErrorEvent(record, taskId, std::move(written.paths), written.err->Text()),
             "Could not add task export error event to events store: {}");
    return Ok();
  }
  log.Debug("Successfully wrote files. Sending complete_client_action request to API...");
  Status sent = deps_.CompleteExport(ctx, taskId);
  reported = true;
  if (!sent) {
    log.Error(fmt::format("Could not send complete_client_action request to API: {}", sent.error().Text()));
    if (!IsLastingRefusal(sent.error())) {
      std::lock_guard lock(mu_);
      undelivered_.push_back({taskId, std::nullopt, std::move(written.paths)});
    }
    return sent;
  }
  completed(log, taskId, std::move(written.paths));
  return Ok();
}

// A full, read-only or forbidden local folder is no fault of the task: the service is not told that the export
// failed (it would label a good document failed), the task is not counted as exported, and the files are written
// again in the next cycles until the file system takes them or the runner stops. The fault is said once (a log
// line and an "exporter-error" event), and again only when it changes.
Status AgentRunner::waitForLocalFileSystem(const domain::EntityId& taskId, const domain::TaskExportSpec& spec,
                                           const logging::Logger& log, Written& written, int attempt) {
  const std::string text = written.err->Text();
  bool say = false;
  {
    std::lock_guard lock(mu_);
    tasksAlreadyExported_.erase(taskId);
    pendingWrites_.push_back({taskId, spec, attempt});
    auto [it, first] = localFaults_.try_emplace(taskId, text);
    say = first || it->second != text;
    it->second = text;
  }
  if (!say) {
    log.Debug(fmt::format("The exported files still cannot be written: {}", text));
    return Ok();
  }
  log.Error(fmt::format("Could not write the exported files, trying again in the next cycle: {}", text));
  addEvent(log,
           domain::NewExporterErrorEvent(exporter_->Get(), taskId, std::move(written.paths),
                                         text + " (the export is tried again in the next cycle)"),
           "Could not add task export error event to events store: {}");
  return Ok();
}

void AgentRunner::completed(const logging::Logger& log, const domain::EntityId& taskId,
                            std::vector<std::string> paths) {
  log.Debug(fmt::format("Exported task {}", taskId.String()));
  addEvent(log, domain::NewExporterSuccessEvent(exporter_->Get(), taskId, std::move(paths)),
           "Could not add task export success event to events store: {}");
}

void AgentRunner::deliverOutcomes(const Context& ctx) {
  std::vector<UndeliveredOutcome> pending;
  {
    std::lock_guard lock(mu_);
    pending.swap(undelivered_);
  }
  std::vector<UndeliveredOutcome> still;
  for (UndeliveredOutcome& outcome : pending) {
    if (ctx.Cancelled()) {
      still.push_back(std::move(outcome));
      continue;
    }
    const logging::Logger log = logger_.With({F("task", outcome.taskId)});
    Status sent = outcome.failure ? deps_.FailExport(ctx, outcome.taskId, *outcome.failure)
                                  : deps_.CompleteExport(ctx, outcome.taskId);
    if (sent) {
      if (!outcome.failure) completed(log, outcome.taskId, std::move(outcome.paths));
      continue;
    }
    log.Error(fmt::format("Could not repeat the export outcome of task {}: {}", outcome.taskId.String(),
                          sent.error().Text()));
    if (!IsLastingRefusal(sent.error())) still.push_back(std::move(outcome));
  }
  std::lock_guard lock(mu_);
  undelivered_.insert(undelivered_.begin(), std::make_move_iterator(still.begin()),
                      std::make_move_iterator(still.end()));
}

void AgentRunner::addEvent(const logging::Logger& log, const domain::Event& event, std::string_view failureMessage) {
  Status added = deps_.AddEvent(event);
  if (added) return;
  domain::Json j;
  to_json(j, event);
  log.Warn(fmt::format(fmt::runtime(failureMessage), domain::JsonText(j)), {F("error", added.error())});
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
        if (auto downloaded = deps_.DownloadFileContent(ctx, file.URL, sink); !downloaded) {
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

Status createOrOverwriteFile(const std::string& path, std::string_view bytes) {
  return fs::WriteFileAtomically(path, bytes, 0666);
}

}  // namespace nolvo::exporters
