// The activity log (table events of agent.db): task creations and export successes and failures. The task
// creators and export runners add events while the user interface lists them; the nested event record is
// flattened into one row on the way in and rebuilt on the way out. A clean-up that the application schedules
// removes events older than 60 days.
//
// Any thread may call any operation; each runs alone on the database's one connection.
#pragma once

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

// The row an event is stored as, and the event rebuilt from a row (the id parser's error for a bad id).
models::Event EventToRow(const domain::Event& event, const Time& createdAt);
Result<domain::Event> eventModelToDomainObject(models::Event row);

}  // namespace nolvo::persistence
