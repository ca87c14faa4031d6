// Reads the service's answer to a task listing ({"tasks": [task, ...]}) as it arrives, keeping only the tasks
// that the caller asks about, so that a list of any length costs the memory of the tasks kept. It is the
// response sink of the listing request: the retrying layer resets it before the bytes of a repeated attempt.
//
// The answer is judged as a decoder of the whole body judges it: a member that appears twice counts with its
// last value, a missing or null member reads as empty, a member of another type makes the whole answer
// unreadable, and so does a body that is no well-formed JSON; the first task whose "id" does not parse fails the
// whole listing with the identifier's error, unless the answer is unreadable anyway.
//
// Threads: one listing at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/records.h"
#include "ioutils/byte_stream.h"
#include "net/json_stream_reader.h"
#include "util/error.h"

namespace nolvo::client {

// Which tasks of a listing a caller keeps; an empty function keeps every task.
using TaskWanted = std::function<bool(const domain::Task&)>;

// A task as the service writes it.
struct WireTask {
  std::string id, fileCollectionId, projectId, createdAt, state, clientAction;
};
// The task of a wire record; fails with the identifier's error when its "id" does not parse.
Result<domain::Task> ToTask(const WireTask& wire);
// The same into `task`, whose strings keep their capacity (for a long list read task by task).
Status FillTask(const WireTask& wire, domain::Task& task);

class TaskListReader final : public ioutils::ByteSink, private net::JsonEvents {
 public:
  // `unreadable` is the error of an answer that cannot be read.
  TaskListReader(TaskWanted wanted, Error unreadable);

  Status Write(std::string_view bytes) override;
  Status Reset() override;
  // Once the whole answer was written: the tasks kept, in the service's order, or why the answer fails.
  Result<std::vector<domain::Task>> Finish();

 private:
  // The members of one task as read so far; a member of another type than a string marks its field bad until a
  // later member of the same name replaces it.
  struct TaskFields {
    WireTask wire;
    bool bad[6] = {};
  };
  enum class Where { Top, TopObject, TasksArray, TaskObject };

  bool Null() override;
  bool Boolean(bool) override { return scalar(); }
  bool Number() override { return scalar(); }
  bool String(std::string_view value) override;
  bool Key(std::string_view name) override;
  bool StartObject() override;
  bool EndObject() override;
  bool StartArray() override;
  bool EndArray() override;
  bool WantsString() override;

  // A value that is no string, object or array (or the start of one) where it stands.
  bool scalar();
  bool containerStarts(bool object);
  void taskEnded();
  void taskStarts();
  void startTasks();

  TaskWanted wanted_;
  Error unreadable_;
  net::JsonStreamReader reader_;
  bool readable_ = true;  // false once the events found the answer's shape wrong beyond repair

  Where where_ = Where::Top;
  int skipDepth_ = 0;        // open containers of a value that is skipped
  bool tasksMember_ = false;  // the value that comes is that of "tasks"
  int field_ = -1;            // the task member whose value comes, or -1
  // The last "tasks" member counts: its shape, the tasks kept and the first bad id.
  bool tasksBad_ = false;
  std::vector<domain::Task> kept_;
  std::optional<Error> firstIdError_;
  TaskFields task_;
  domain::Task candidate_;  // the task just read, before it is asked about
};

}  // namespace nolvo::client
