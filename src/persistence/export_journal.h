// The export journal (table exports of agent.db): one record per task whose export this agent began, written
// before the start is sent to the service and kept until the service has taken the export's report, so that a
// stop or a kill at any instant leaves the next start of the exporter knowing what is due (domain/export_state.h).
// The final record stays a while longer (it is how a runner knows the task was exported) and is removed by
// RemoveFinishedBefore. A record's step and the event that belongs to it are written in one transaction, and a
// step is written only over the state it was made from, so that an export adds its event once whoever else
// handles the same record meanwhile.
//
// Any thread may call any operation; each runs alone on the database's one connection.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "domain/export_record.h"
#include "domain/records.h"
#include "persistence/sqlite_client.h"
#include "util/clock.h"
#include "util/error.h"

namespace nolvo::persistence {

class EventsStore;

class ExportJournal {
 public:
  // `client` and `events` outlive the journal.
  ExportJournal(SqliteClient& client, EventsStore& events, Clock clock = {});

  // Records the intent to export a task (its first start attempt counted). False when the task has a record
  // already, of this exporter or another one, that is not dropped: then nothing is written. A dropped record
  // (nothing was begun at the service) is replaced.
  Result<bool> Begin(const domain::ExportRecord& record);
  // Writes the record's new step over `from`, the state it was read in, together with `event` when one is given.
  // False when the stored record is no longer in `from` (someone else took the step): then nothing is written.
  Result<bool> Step(const domain::ExportRecord& record, std::string_view from,
                    const std::optional<domain::Event>& event = std::nullopt);
  // The record of a task, if there is one.
  Result<std::optional<domain::ExportRecord>> Find(const domain::EntityId& taskId);
  // The exporter's records with something due, oldest first.
  Result<std::vector<domain::ExportRecord>> Unfinished(const domain::ExporterId& exporter);
  // The exporters that have records with something due.
  Result<std::vector<domain::ExporterId>> UnfinishedExporters();
  // Removes final records last written before `before`; returns how many.
  Result<int> RemoveFinishedBefore(const Time& before);

 private:
  SqliteClient& client_;
  EventsStore& events_;
  Clock clock_;
};

}  // namespace nolvo::persistence
