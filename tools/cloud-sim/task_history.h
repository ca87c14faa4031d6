// The finished tasks of an account's past: a count of "completed" tasks that the task listing shows before the
// tasks uploaded since, as a service that keeps its history does. They are not stored one by one (a million cost
// nothing): each is made from its position when it is listed, always the same. They take no export action and
// are not found by id.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "sim_id.h"

namespace nolvo::cloudsim {

struct HistorySetting {
  std::size_t finished = 0;
  std::string projectKey;  // the short id of the project the tasks belong to
};

class TaskHistory {
 public:
  void Set(HistorySetting setting);
  HistorySetting Get() const;

  // The id of the task at `index`.
  static SimId IdAt(std::size_t index);
  // Appends the wire JSON of the tasks [from, to) of `setting`, each followed by a comma.
  static void AppendWire(const HistorySetting& setting, std::size_t from, std::size_t to, IdForm form,
                         std::string& out);

 private:
  mutable std::mutex mutex_;
  HistorySetting setting_;
};

}  // namespace nolvo::cloudsim
