#include "triggers/task_creator.h"

#include <fmt/format.h>

#include "domain/json_text.h"
#include "fs/file_info.h"
#include "fs/os_error.h"
#include "net/error_responses.h"
#include "triggers/trigger_folder.h"
#include "logging/guard.h"
#include "logging/periodic.h"
#include "util/path.h"

namespace nolvo::triggers {

using logging::F;

namespace {

// An event in its JSON form, for the log line of a failed insert.
std::string EventText(const domain::Event& event) {
  domain::Json json;
  domain::to_json(json, event);
  return domain::JsonText(json);
}

}  // namespace

TaskCreator::TaskCreator(TaskCreatorDependencies deps, logging::Logger logger, std::shared_ptr<SharedTrigger> trigger,
                         std::shared_ptr<UnmovableFiles> unmovable, TaskCreatorOptions options)
    : deps_(std::move(deps)),
      logger_(std::move(logger)),
      trigger_(std::move(trigger)),
      unmovable_(std::move(unmovable)),
      options_(std::move(options)) {}

void TaskCreator::CreateTasksForPendingFilesContinuously(const Context& ctx) const {
  const bool ended = RunGuarded(logger_, [&] {
    HoldBackCache heldBack = NewHoldBackCache();
    RunEvery(ctx, options_.interval, logger_, [&] {
      heldBack.RemoveExpired();
      (void)createTasksForPendingFilesOnce(ctx, heldBack);
    });
  });
  if (!ended) {
    logger_.Error(fmt::format("Task creator for trigger {} stopped due to panic", trigger_->Id().String()));
  }
}

Status TaskCreator::createTasksForPendingFilesOnce(const Context& ctx, HoldBackCache& heldBack) const {
  const domain::TriggerId triggerId = trigger_->Id();
  auto records = deps_.store->GetAllPendingForTrigger(triggerId);
  if (!records) {
    logger_.Error(fmt::format("Error getting pending files from store: {}", records.error().Text()));
    return Fail(records.error());
  }
  if (records->empty()) return Ok();
  logger_.Debug(fmt::format("Got {} pending files from the store, ready to create tasks", records->size()));

  const std::string projectId = triggerId.ProjectId.String();
  for (const domain::FileTaskState& record : *records) {
    const std::string& path = record.File;
    if (heldBack.Has(path)) continue;

    Status created = Ok();
    // A failure caught here ends this file's step as if it had succeeded; the record stays as it was.
    RunGuarded(logger_, [&] { created = createTaskForPendingFile(ctx, path, projectId); });
    if (!created) {
      const Error& err = created.error();
      if (const auto* rejection = As<net::BasicErrorResponse>(err)) {
        logger_.Error(fmt::format("Error creating task for file {}: {}. Status will be set to failed.", path,
                                  rejection->Message));
        // Filed away first, so that the discovery loop does not see a failed record beside the file and record
        // it as pending again.
        moveRejectedFile(path);
        markFailed(path);
      } else if (fs::IsNotExist(err)) {
        logger_.Error(fmt::format(
            "File {} does not exist (it has probably been moved or deleted). Status will be set to failed.", path));
        markFailed(path);
      } else {
        logger_.Error("Error creating task: " + err.Text());
        heldBack.Set(path);
      }
    }
    if (ctx.Cancelled()) return Ok();
  }
  return Ok();
}

void TaskCreator::markFailed(const std::string& path) const {
  if (auto set = deps_.store->SetState(path, domain::TaskState::Failed, ""); !set) {
    logger_.Error(fmt::format("Could not update status for file {}", path), {F("error", set.error())});
  }
}

// A rejected file left in place would be found by the next discovery pass and uploaded again, for ever.
void TaskCreator::moveRejectedFile(const std::string& path) const {
  const TriggerFolder folder = TriggerFolder::Holding(path);
  const std::string target = folder.PathOf(Place::Failed);
  if (auto moved = folder.Move(BaseName(path), Place::Top, Place::Failed); !moved) {
    logger_.Error(fmt::format("Could not move file {} to folder: {}", path, target), {F("error", moved.error())});
    unmovable_->Remember(path);
    return;
  }
  logger_.Debug(fmt::format("Moved file '{}' to '{}'", path, target));
}

Status TaskCreator::createTaskForPendingFile(const Context& ctx, const std::string& path,
                                             const std::string& projectId) const {
  const logging::Field file = F("file", path);
  logger_.Debug("Opening file...", {file});
  auto info = fs::GetInfo(path);
  if (!info) return Fail(info.error());

  auto content = ioutils::FileStream::Open(path);
  if (!content) {
    logger_.Error(fmt::format("Error opening file: {}", content.error().Text()), {file});
    return Fail(content.error());
  }

  logger_.Debug("Creating task...", {file});
  const auto started = std::chrono::steady_clock::now();
  auto task = deps_.uploader->Create(ctx, *content, {info->Path, info->Name, info->Created, info->Modified}, projectId);
  (void)(*content)->Close();  // the client closes it; this covers an uploader that returned early
  if (!task) return Fail(task.error());
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logger_.Debug(fmt::format("Created task {} in {} ms. Setting file state to 'running'...", task->ID.String(), took),
                {file});

  if (auto moved = TriggerFolder::Holding(path).Move(BaseName(path), Place::Top, Place::Processing); !moved) {
    logger_.Error(fmt::format("Could not move file to /processing folder: {}", moved.error().Text()), {file});
    // The task exists; the file must not be found and uploaded again while it stays here.
    unmovable_->Remember(path);
  } else {
    logger_.Debug(fmt::format("Moved file '{}' to '{}'", path, *moved), {file});
  }

  if (auto running = deps_.store->SetRunningState(path, task->ID); !running) {
    logger_.Error(fmt::format("Could not update status for file {}", path), {file, F("error", running.error())});
    return Fail(running.error());
  }
  logger_.Debug("Successfully set file state to 'running'.", {file});

  const domain::Event event = domain::NewTriggerSuccessEvent(trigger_->Get(), task->ID, info->Name);
  if (auto added = deps_.events->Add(event); !added) {
    logger_.Warn(fmt::format("Could not add file trigger success event to events store: {}", EventText(event)),
                 {file, F("error", added.error())});
  }
  return Ok();
}

}  // namespace nolvo::triggers
