#include "triggers/task_creator.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "domain/json_text.h"
#include "fs/directory.h"
#include "fs/file_info.h"
#include "fs/folder_files.h"
#include "fs/os_error.h"
#include "fs/regular_file.h"
#include "logging/guard.h"
#include "triggers/placement.h"
#include "triggers/supported_files.h"
#include "triggers/trigger_folder.h"
#include "util/path.h"

namespace nolvo::triggers {

using logging::F;

namespace {

// How long a creator with only held-back files sleeps at most before it looks at their hold-backs again.
constexpr std::chrono::seconds kLongestHoldBackWait{5};

// A file that changed under its upload has not settled again yet.
const Error ErrNotSettledAgain = Error::Sentinel("the file has not settled again");

// An event in its JSON form, for the log line of a failed insert.
std::string EventText(const domain::Event& event) {
  domain::Json json;
  domain::to_json(json, event);
  return domain::JsonText(json);
}

}  // namespace

TaskCreator::TaskCreator(CreatorRecords& records, TaskUploader& uploader, logging::Logger logger,
                         std::shared_ptr<SharedTrigger> trigger, std::shared_ptr<UnmovableFiles> unmovable,
                         TaskCreatorOptions options)
    : records_(records),
      uploader_(uploader),
      logger_(std::move(logger)),
      trigger_(std::move(trigger)),
      unmovable_(std::move(unmovable)),
      options_(std::move(options)) {}

Scheduler::JobHandle TaskCreator::Start(Scheduler& scheduler, const Context& ctx) {
  auto run = std::make_shared<Run>(HoldBackCache(options_.holdBack, options_.clock));
  auto job = scheduler.Paced(ctx,
                             [this, run, &scheduler](const Context& jobCtx) {
                               std::chrono::nanoseconds pause = options_.interval;
                               RunGuarded(logger_, [&] { pause = pass(jobCtx, *run, scheduler); });
                               return pause;
                             },
                             {.lane = Scheduler::Lane::Upload});
  // Registered outside jobMu_: the records call Wake under their own lock, which Wake follows with jobMu_.
  std::shared_ptr<void> watched = records_.WakeWhenPending(trigger_->Id(), [this] { Wake(); });
  {
    std::lock_guard lock(jobMu_);
    job_ = job.Ref();
  }
  std::swap(watched_, watched);  // an earlier start's registration is dropped with `watched`
  return job;
}

void TaskCreator::Wake() {
  woken_ = true;  // before the wake, so that the pass it brings sees it
  std::lock_guard lock(jobMu_);
  job_.Wake();
}

std::chrono::nanoseconds TaskCreator::pass(const Context& ctx, Run& run, Scheduler& scheduler) {
  HoldBackCache& heldBack = run.heldBack;
  const bool woken = woken_.exchange(false);
  const auto expiry = heldBack.NextExpiry();
  // A run that only ends the wait below early, with nothing due then, no wake since and no hold-back run out,
  // has nothing to do: thousands of held-back files then cost nothing per run.
  if (run.idle && !woken && !(expiry && *expiry <= options_.clock.Steady())) return idlePause(heldBack);
  auto due = CreateTasksOnce(ctx, heldBack, scheduler);
  // Files that were due may be due still (an upload cut by a stop, a folder away, a step that broke), and the
  // records are read again a second later. Nothing else is due until a record becomes pending (the ledger wakes
  // the job) or a hold-back runs out.
  run.idle = due && *due == 0;
  if (!run.idle) return options_.interval;
  return idlePause(heldBack);
}

std::chrono::nanoseconds TaskCreator::idlePause(const HoldBackCache& heldBack) const {
  const auto expiry = heldBack.NextExpiry();
  if (!expiry) return Scheduler::kUntilWoken;
  // The hold-backs run by the injected clock, which may jump (tests move it on), so its word is trusted for a few
  // seconds at most.
  return std::clamp<std::chrono::nanoseconds>(
      *expiry - options_.clock.Steady(), options_.interval,
      std::max<std::chrono::nanoseconds>(options_.interval, kLongestHoldBackWait));
}

Result<std::size_t> TaskCreator::CreateTasksOnce(const Context& ctx, HoldBackCache& heldBack,
                                                 Scheduler& batches) const {
  heldBack.RemoveExpired();
  const domain::TriggerId triggerId = trigger_->Id();
  std::size_t pendingCount = 0;
  std::vector<std::string> due;
  auto read = records_.ForEachPending(triggerId, [&](std::string_view file) {
    ++pendingCount;
    if (!heldBack.Has(file)) due.emplace_back(file);
  });
  if (!read) {
    logger_.Error(fmt::format("Error getting pending files from store: {}", read.error().Text()));
    return Fail(read.error());
  }
  if (pendingCount == 0) return 0;
  logger_.Debug(fmt::format("Got {} pending files from the store, ready to create tasks", pendingCount));
  if (due.empty()) return 0;

  const std::string projectId = triggerId.ProjectId.String();
  if (options_.folderHere && !options_.folderHere()) return due.size();  // the files wait for the folder's return
  const std::size_t atOnce = std::min(due.size(), static_cast<std::size_t>(std::max(options_.uploadsAtOnce, 1)));
  if (atOnce <= 1) {
    for (const std::string& path : due) {
      if (const auto wait = createTaskAndClassify(ctx, path, projectId)) heldBack.Set(path, *wait);
      if (ctx.Cancelled()) return due.size();
    }
    return due.size();
  }

  // The batch runs under the agent's context, so a stop leaves the uploads that have not started, and it has
  // ended before the next pass reads the records again.
  std::mutex heldBackMu;
  batches.RunBatch(ctx, Scheduler::Lane::Upload, due.size(), atOnce, [&](std::size_t i) {
    if (ctx.Cancelled()) return;
    // Nothing may escape a worker thread; the file's own step has its guard inside.
    RunGuarded(logger_, [&] {
      const auto wait = createTaskAndClassify(ctx, due[i], projectId);
      if (!wait) return;
      std::lock_guard lock(heldBackMu);
      heldBack.Set(due[i], *wait);
    });
  });
  return due.size();
}

std::chrono::nanoseconds TaskCreator::settleHoldBack() const {
  return std::max<std::chrono::nanoseconds>(options_.readiness->Settle(), options_.interval);
}

std::optional<std::chrono::nanoseconds> TaskCreator::createTaskAndClassify(const Context& ctx,
                                                                           const std::string& path,
                                                                           const std::string& projectId) const {
  Status created = Ok();
  // A failure caught here ends this file's step as if it had succeeded; the record stays as it was.
  RunGuarded(logger_, [&] { created = createTaskForPendingFile(ctx, path, projectId); });
  if (created) return std::nullopt;
  const Error& err = created.error();
  const logging::Field file = F("file", path);
  if (Is(err, ErrNotSettledAgain)) return settleHoldBack();
  // The upload was cut before its body was complete, so the service made no task; the record stays pending.
  if (Is(err, ioutils::ErrFileChanged)) {
    logger_.Warn("File changed while it was uploaded - it is tried again once it is stable", {file});
    if (!options_.readiness) return options_.holdBack;
    options_.readiness->LookAgain(path);
    return settleHoldBack();
  }
  // Only the service's refusal of the file itself files it away; any other failure may pass.
  if (const auto* refusal = As<domain::ServiceRefusal>(err)) {
    logger_.Error(
        fmt::format("Error creating task for file {}: {}. Status will be set to failed.", path, refusal->Message),
        {file});
    // Filed away in the same step as the record, so that the discovery loop does not see a failed record
    // beside the file and record it as pending again.
    markFailed(path, moveRejectedFile(path));
    return std::nullopt;
  }
  // A file is missing because its whole folder is away (a share unmounted): it stays pending for its return.
  if (fs::IsNotExist(err) && options_.folderHere && !options_.folderHere()) return std::nullopt;
  if (fs::IsNotExist(err)) {
    logger_.Error(
        fmt::format("File {} does not exist (it has probably been moved or deleted). Status will be set to failed.",
                    path),
        {file});
    markFailed(path, "");
    return std::nullopt;
  }
  if (fs::IsNotRegularFile(err)) {
    // Swapped for a link, FIFO, ... since discovery looked at it: there is no document to follow. Without its
    // record the entry is left to discovery, which skips it and says so once.
    logger_.Warn(fmt::format("File {} is no longer a regular file ({}); it is not uploaded", path, err.Text()), {file});
    if (auto dropped = records_.Forget(path); !dropped) {
      logger_.Error(fmt::format("Could not update status for file {}", path), {F("error", dropped.error())});
    }
    return std::nullopt;
  }
  // Several uploads run at once, so the line names its file.
  logger_.Error("Error creating task: " + err.Text(), {file});
  return options_.holdBack;
}

void TaskCreator::markFailed(const std::string& path, const std::string& movedTo) const {
  if (auto set = records_.RecordState({path, std::string(domain::TaskState::Failed), "", movedTo}); !set) {
    logger_.Error(fmt::format("Could not update status for file {}", path), {F("error", set.error())});
  }
}

// A rejected file left in place would be found by the next discovery pass and uploaded again, for ever.
// Returns the file's new path, or "" when it stayed where it was.
std::string TaskCreator::moveRejectedFile(const std::string& path) const {
  const TriggerFolder folder = TriggerFolder::Holding(path);
  const std::string target = folder.PathOf(Place::Failed);
  auto moved = folder.Move(BaseName(path), Place::Top, Place::Failed);
  if (!moved) {
    logger_.Error(fmt::format("Could not move file {} to folder: {}", path, target), {F("error", moved.error())});
    unmovable_->Remember(path);
    return "";
  }
  logger_.Debug(fmt::format("Moved file '{}' to '{}'", path, target));
  return *moved;
}

Status TaskCreator::createTaskForPendingFile(const Context& ctx, const std::string& path,
                                             const std::string& projectId) const {
  const logging::Field file = F("file", path);
  if (options_.readiness && options_.readiness->MustSettleAgain(path)) {
    auto ready = options_.readiness->Check(path);
    if (!ready || *ready != FileReadiness::Verdict::Ready) {
      logger_.Debug("File is still changing - no task will be created yet", {file});
      return Fail(ErrNotSettledAgain);
    }
  }
  logger_.Debug("Opening file...", {file});
  auto info = fs::GetInfo(path);
  if (!info) return Fail(info.error());

  // The bytes sent are those the readiness rule saw; a file that changed since is cut as one that changes while
  // it is read.
  const auto seen = options_.readiness ? options_.readiness->TakeSeen(path) : std::nullopt;
  auto content = ioutils::FileStream::Open(path, seen);
  if (!content) {
    if (!Is(content.error(), ioutils::ErrFileChanged)) {
      logger_.Error(fmt::format("Error opening file: {}", content.error().Text()), {file});
    }
    return Fail(content.error());
  }

  logger_.Debug("Creating task...", {file});
  const auto started = std::chrono::steady_clock::now();
  auto task = uploader_.CreateTask(ctx, *content, {info->Path, info->Name, info->Created, info->Modified}, projectId);
  IgnoreError((*content)->Close(), "the client closed it already; this covers an uploader that returned early");
  if (!task) return Fail(task.error());
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger_.Debug(fmt::format("Created task {} in {} ms. Setting file state to 'running'...", task->ID.String(), took),
                {file});

  // The file moves first and the record follows it in one write: until that write the record still reads
  // "pending" under the path at the top, which discovery no longer lists, and after it the record names the
  // file's real place. A crash in between leaves a file in "processing" without a record of that path, which
  // the agent's start-up puts back to be uploaded again.
  const TriggerFolder folder = TriggerFolder::Holding(path);
  auto moved = folder.Move(BaseName(path), Place::Top, Place::Processing);
  std::string movedTo;
  if (!moved) {
    logger_.Error(fmt::format("Could not move file to /processing folder: {}", moved.error().Text()), {file});
    // The task exists; the file must not be found and uploaded again while it stays here.
    unmovable_->Remember(path);
  } else {
    movedTo = *moved;
    logger_.Debug(fmt::format("Moved file '{}' to '{}'", path, folder.PathOf(Place::Processing)), {file});
  }

  // The running state and its event are stored together when the ledger can; each has its own failure handling.
  const domain::Event event = domain::NewTriggerSuccessEvent(trigger_->Get(), task->ID, info->Name);
  const StartRecorded recorded = records_.RecordStart(path, task->ID, movedTo, event);
  if (const Status& running = recorded.running; !running) {
    logger_.Error(fmt::format("Could not update status for file {}", path), {file, F("error", running.error())});
    // Without its record the task cannot be followed: the file goes back to the top, under its own name when
    // that is free, where its still pending record finds it again for another upload.
    if (!movedTo.empty()) {
      if (auto back = folder.MoveFile(movedTo, Place::Top); !back) {
        logger_.Error(fmt::format("Could not move file {} back to {}", movedTo, folder.Root()),
                      {file, F("error", back.error())});
      }
    }
    return Fail(running.error());
  }
  logger_.Debug("Successfully set file state to 'running'.", {file});

  if (const Status& added = recorded.event; !added) {
    logger_.Warn(fmt::format("Could not add file trigger success event to events store: {}", EventText(event)),
                 {file, F("error", added.error())});
  }
  return Ok();
}

void TaskCreator::ReconcileFolder(const std::string& root) const {
  const TriggerFolder folder(root);
  auto inProcessing = SupportedFiles().GetFiles(folder.PathOf(Place::Processing));
  if (!inProcessing) {
    if (!fs::IsNotExist(inProcessing.error())) {
      logger_.Error("Could not list the processing folder", {F("error", inProcessing.error())});
    }
    return;
  }
  for (const std::string& path : *inProcessing) {
    auto record = records_.Find(path);
    // The state that speaks for the file: its record's; without one (a crash came between the file's move and
    // its record) none, which puts the file back.
    std::string state = record ? record->TaskState : std::string();
    if (!record) {
      // A record written by an older version names the path at the top; one under way keeps its file here.
      auto legacy = records_.Find(folder.PathOf(Place::Top, BaseName(path)));
      if (legacy && StageOf(legacy->TaskState) == TaskStage::InProgress) state = legacy->TaskState;
    }
    const Placement placement = Placement::At(folder, path, state, FilingRule::Agent);
    const std::optional<Place> to = placement.To();
    if (!to) continue;  // under way: the status monitor follows it
    auto moved = placement.Bring();
    if (*to != Place::Top) {
      if (!moved) {
        logger_.Error(fmt::format("Could not move file {} to folder: {}", path, folder.PathOf(*to)),
                      {F("error", moved.error())});
        continue;
      }
      IgnoreError(records_.RecordState({path, record->TaskState, record->TaskClientAction, **moved}),
                  "the store logs its failure, and the file is filed already");
      continue;
    }
    if (!moved) {
      logger_.Error(fmt::format("Could not move file {} back to {}", path, root), {F("error", moved.error())});
      continue;
    }
    if (record) IgnoreError(records_.Forget(path), "the store logs its failure; the next start tries again");
    logger_.Info(
        fmt::format("File '{}' was in the /processing folder without a task; moved back to '{}'", path, **moved));
  }

  std::vector<std::string> pending;
  if (!records_.ForEachPending(trigger_->Id(), [&](std::string_view file) { pending.emplace_back(file); })) return;
  for (const std::string& file : pending) {
    if (auto exists = fs::DirectoryOrFileExists(file); exists && !*exists) {
      IgnoreError(records_.Forget(file), "the store logs its failure; the next start tries again");
    }
  }
}

}  // namespace nolvo::triggers
