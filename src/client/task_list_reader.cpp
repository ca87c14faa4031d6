#include "client/task_list_reader.h"

#include <algorithm>
#include <array>

namespace nolvo::client {

namespace {

// The task members that are read, in the order of TaskFields::bad.
constexpr std::array<std::string_view, 6> kMembers = {"id",    "file_collection_id", "project_id",
                                                      "created_at", "state",        "client_action"};
// A key's index in kMembers, or -1; by its length first, since every task's keys are looked up.
int MemberIndex(std::string_view key) {
  switch (key.size()) {
    case 2: return key == kMembers[0] ? 0 : -1;
    case 5: return key == kMembers[4] ? 4 : -1;
    case 10: return key == kMembers[2] ? 2 : key == kMembers[3] ? 3 : -1;
    case 13: return key == kMembers[5] ? 5 : -1;
    case 18: return key == kMembers[1] ? 1 : -1;
    default: return -1;
  }
}
constexpr std::array<std::string WireTask::*, 6> kFields = {&WireTask::id,        &WireTask::fileCollectionId,
                                                           &WireTask::projectId, &WireTask::createdAt,
                                                           &WireTask::state,     &WireTask::clientAction};
constexpr int kCreatedAt = 3;  // checked for its type, never used

}  // namespace

Status FillTask(const WireTask& t, domain::Task& task) {
  auto id = domain::NewEntityIdFrom(t.id);
  if (!id) return Fail(id.error());
  task.ID = *id;
  task.CollectionID.assign(t.fileCollectionId);
  task.ProjectID.assign(t.projectId);
  task.State.assign(t.state);
  task.ClientAction.assign(t.clientAction);
  return Ok();
}

Result<domain::Task> ToTask(const WireTask& t) {
  domain::Task task;
  if (auto filled = FillTask(t, task); !filled) return Fail(filled.error());
  return task;
}

TaskListReader::TaskListReader(TaskWanted wanted, Error unreadable)
    : wanted_(std::move(wanted)), unreadable_(std::move(unreadable)), reader_(*this) {}

Status TaskListReader::Write(std::string_view bytes) {
  // An answer found unreadable stays so; the rest of it is taken and dropped, so that the connection can serve
  // the next request.
  if (readable_) readable_ = reader_.Feed(bytes);
  return Ok();
}

Status TaskListReader::Reset() {
  reader_.Reset();
  readable_ = true;
  where_ = Where::Top;
  skipDepth_ = 0;
  tasksMember_ = false;
  field_ = -1;
  startTasks();
  tasksBad_ = false;
  return Ok();
}

Result<std::vector<domain::Task>> TaskListReader::Finish() {
  if (readable_) readable_ = reader_.Finish();
  if (!readable_ || tasksBad_) return Fail(unreadable_);
  if (firstIdError_) return Fail(*firstIdError_);
  return std::move(kept_);
}

void TaskListReader::startTasks() {
  kept_.clear();
  firstIdError_.reset();
  tasksBad_ = false;
}

bool TaskListReader::WantsString() {
  return skipDepth_ == 0 && where_ == Where::TaskObject && field_ >= 0 && field_ != kCreatedAt;
}

bool TaskListReader::Key(std::string_view name) {
  if (skipDepth_ > 0) return true;
  if (where_ == Where::TopObject) {
    tasksMember_ = name == "tasks";
  } else if (where_ == Where::TaskObject) {
    field_ = MemberIndex(name);
  }
  return true;
}

bool TaskListReader::scalar() {
  if (skipDepth_ > 0) return true;
  switch (where_) {
    case Where::Top:
      return false;  // the answer is no record
    case Where::TopObject:
      if (tasksMember_) {
        startTasks();
        tasksBad_ = true;
      }
      return true;
    case Where::TasksArray:
      tasksBad_ = true;
      return true;
    case Where::TaskObject:
      if (field_ >= 0) task_.bad[field_] = true;
      return true;
  }
  return true;
}

bool TaskListReader::Null() {
  if (skipDepth_ > 0) return true;
  switch (where_) {
    case Where::Top:
      return true;  // reads as a record with no tasks
    case Where::TopObject:
      if (tasksMember_) startTasks();
      return true;
    case Where::TasksArray:
      taskStarts();
      taskEnded();
      return true;
    case Where::TaskObject:
      if (field_ >= 0) {
        (task_.wire.*kFields[field_]).clear();
        task_.bad[field_] = false;
      }
      return true;
  }
  return true;
}

bool TaskListReader::String(std::string_view value) {
  if (skipDepth_ == 0 && where_ == Where::TaskObject && field_ >= 0) {
    (task_.wire.*kFields[field_]).assign(value);
    task_.bad[field_] = false;
    return true;
  }
  return scalar();
}

bool TaskListReader::containerStarts(bool object) {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return true;
  }
  switch (where_) {
    case Where::Top:
      if (!object) return false;
      where_ = Where::TopObject;
      return true;
    case Where::TopObject:
      if (tasksMember_) {
        startTasks();
        if (!object) {
          where_ = Where::TasksArray;
          return true;
        }
        tasksBad_ = true;
      }
      break;
    case Where::TasksArray:
      if (object) {
        taskStarts();
        where_ = Where::TaskObject;
        return true;
      }
      tasksBad_ = true;
      break;
    case Where::TaskObject:
      if (field_ >= 0) task_.bad[field_] = true;
      break;
  }
  skipDepth_ = 1;
  return true;
}

bool TaskListReader::StartObject() { return containerStarts(true); }
bool TaskListReader::StartArray() { return containerStarts(false); }

bool TaskListReader::EndObject() {
  if (skipDepth_ > 0) {
    --skipDepth_;
    return true;
  }
  if (where_ == Where::TaskObject) {
    taskEnded();
    where_ = Where::TasksArray;
  } else if (where_ == Where::TopObject) {
    where_ = Where::Top;
  }
  return true;
}

bool TaskListReader::EndArray() {
  if (skipDepth_ > 0) {
    --skipDepth_;
    return true;
  }
  if (where_ == Where::TasksArray) where_ = Where::TopObject;
  return true;
}

// The fields are emptied, not made anew: their strings keep their capacity from task to task.
void TaskListReader::taskStarts() {
  for (auto field : kFields) (task_.wire.*field).clear();
  std::ranges::fill(task_.bad, false);
  field_ = -1;
}

void TaskListReader::taskEnded() {
  // An unreadable list fails whatever its ids; after a bad id only the shape of the rest matters.
  if (tasksBad_) return;
  if (std::ranges::any_of(task_.bad, [](bool bad) { return bad; })) {
    tasksBad_ = true;
    return;
  }
  if (firstIdError_) return;
  if (auto filled = FillTask(task_.wire, candidate_); !filled) {
    firstIdError_ = filled.error();
    return;
  }
  if (!wanted_ || wanted_(candidate_)) kept_.push_back(candidate_);
}

}  // namespace nolvo::client
