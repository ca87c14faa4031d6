// The activity log (table events of agent.db): task creations and export successes and failures. The task
// creators and export runners add events while the user interface lists them; the nested event record is
// flattened into one row on the way in and rebuilt on the way out. A clean-up that the application schedules
// removes events older than 60 days.
//
// Any thread may call any operation; each runs alone on the database's one connection.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "domain/records.h"
#include "logging/logger.h"
#include "persistence/models.h"
#include "persistence/sqlite_client.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/time.h"

namespace nolvo::persistence {

inline const Error ErrEventNotFound = Error::Sentinel("Event not found");

struct EventsStoreOptions {
  // Pause between two clean-ups (DeleteOldEvents), which the application schedules.
  std::chrono::nanoseconds cleanupInterval = std::chrono::hours(1);
  // The clock whose reading is stored as an event's created_at.
  Clock clock;
};

class EventsStore final {
 public:
  // `client` outlives the store.
  EventsStore(SqliteClient& client, logging::Logger logger, EventsStoreOptions options = {});
  ~EventsStore();
  EventsStore(const EventsStore&) = delete;
  EventsStore& operator=(const EventsStore&) = delete;

  Status Add(const domain::Event& event);
  // Add within a write that the caller runs (SqliteClient::Write), on its connection; nothing is logged.
  Status AddOn(Connection& conn, const domain::Event& event) const;
  // ErrEventNotFound when no event has the id.
  Result<domain::Event> Get(const domain::EntityId& id);
  // Every event, newest event_time first.
  Result<std::vector<domain::Event>> Events();
  // The same events in the same order, handed to `visit` one at a time without building the list (the
  // activity log's answer is written straight from the rows). Ends at the first error, of reading a row or of
  // `visit`, and returns it; the database's own failures are logged as for Events. `visit` runs while the
  // database is held, so it must not call into a store.
  Status VisitEvents(const std::function<Status(const domain::Event&)>& visit);
  // The number of stored events.
  Result<std::size_t> Count();

  // Deletes events created more than 60 days ago. Logs only when it deleted rows.
  void DeleteOldEvents();

 private:

  SqliteClient& client_;
  logging::Logger logger_;
  EventsStoreOptions options_;
};

// The texts of the row an event is stored as, in the columns created_at, event_id, event_type, event_time,
// project_id, project_name, trigger_id, trigger_name, exporter_id, exporter_name, folder, source_file,
// destination_files, task_id and error; the columns that its kind does not use are empty.
inline constexpr std::size_t kEventRowColumns = 15;
using EventRow = std::array<std::string, kEventRowColumns>;
EventRow EventToRow(const domain::Event& event, const Time& createdAt);

}  // namespace nolvo::persistence
