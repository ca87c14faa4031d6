// The one entry point through which a user interface (the desktop window's script, or a browser talking to the
// built-in web server) reaches the application core: an operation's name and its arguments as a JSON array go
// in, the result's JSON text or the error's text comes out. Each operation runs under the failure guard, so an
// escaping exception becomes the error "panic: <text>" (or false for DirectoryExists) and never reaches the
// caller. The dispatcher also fans the services' "triggersUpdated" event out to every open interface.
//
// Threading: Dispatch may be called from any number of threads at the same time; it blocks for as long as the
// operation needs (network, database). Subscribe and unsubscription may happen on any thread; listeners are
// called on whatever thread raised the event (often an agent's, under its lock), so they must return quickly
// and must not call back into the dispatcher, a service or an agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/headless_app.h"
#include "logging/logger.h"
#include "util/context.h"
#include "util/error.h"

namespace nolvo::app {

// The fifteen operations, in the order the user interface documents them.
inline constexpr std::string_view kBridgeOperations[] = {
    "IsLoggedIn",  "RetrieveKey",       "InitServices",   "GetTriggers",  "GetTrigger",
    "SaveTrigger", "GetExporters",      "GetExporter",    "SaveExporter", "GetEvents",
    "GetEvent",    "GetFileTaskStates", "ReprocessFiles", "SelectFolder", "DirectoryExists"};

// The text of the error that the operations needing the services return before a sign-in built them.
inline const Error ErrServicesNotReady =
    Error::Sentinel("the agent is not signed in yet: sign in before using triggers, exporters or file states");

struct BridgeReply {
  bool ok = false;
  std::string body;  // ok: the result's JSON text ("null" for none); otherwise the error's text
};

// Keeps one listener subscribed; destroying it unsubscribes (and waits for a delivery in progress to it).
class BridgeSubscription {
 public:
  ~BridgeSubscription();
  BridgeSubscription(const BridgeSubscription&) = delete;
  BridgeSubscription& operator=(const BridgeSubscription&) = delete;

 private:
  friend class BridgeDispatcher;
  BridgeSubscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
  std::function<void()> unsubscribe_;
};

class BridgeDispatcher {
 public:
  BridgeDispatcher(HeadlessApp& app, logging::Logger logger);
  ~BridgeDispatcher();
  BridgeDispatcher(const BridgeDispatcher&) = delete;
  BridgeDispatcher& operator=(const BridgeDispatcher&) = delete;

  // Thread-safe; may block (network, database). Unknown operation -> ok=false, and Knows() false. An empty text
  // stands for no arguments.
  BridgeReply Dispatch(std::string_view operation, std::string_view argumentsJson);
  bool Knows(std::string_view operation) const;

  // "triggersUpdated" reaches every subscriber, from whatever thread raised it; the returned handle unsubscribes
  // when destroyed. A listener must not subscribe or unsubscribe from inside a delivery.
  [[nodiscard]] std::unique_ptr<BridgeSubscription> Subscribe(std::function<void(std::string_view event)> listener);

  // The window installs its native folder chooser; without one SelectFolder fails with an error. The picker
  // returns the chosen folder, or the empty text when the user cancelled.
  void SetFolderPicker(std::function<Result<std::string>()> picker);

  // Hands every service that exists the user-interface event sink (the services' SetAppContext). Call once the
  // HeadlessApp has started (the window's start-up callback, or the web server's start); InitServices does it
  // itself after a sign-in.
  void AttachEventSink();

  // Cancels the operations in progress (their network calls end with a cancellation error) and every later one;
  // for the program's stop, before the HeadlessApp stops.
  void CancelOperations();

 private:
  struct Listeners;
  using Args = const domain::Json&;

  BridgeReply run(std::string_view operation, const domain::Json& args);
  Result<domain::Json> isLoggedIn(Args args);
  Result<domain::Json> retrieveKey(Args args);
  Result<domain::Json> initServices(Args args);
  Result<domain::Json> getTriggers(Args args);
  Result<domain::Json> getTrigger(Args args);
  Result<domain::Json> saveTrigger(Args args);
  Result<domain::Json> getExporters(Args args);
  Result<domain::Json> getExporter(Args args);
  Result<domain::Json> saveExporter(Args args);
  // The two long lists answer with their JSON text, written record by record instead of as one tree.
  Result<std::string> getEvents(Args args);
  Result<domain::Json> getEvent(Args args);
  Result<std::string> getFileTaskStates(Args args);
  Result<domain::Json> reprocessFiles(Args args);
  Result<domain::Json> selectFolder(Args args);
  Result<domain::Json> directoryExists(Args args);

  // Null before a sign-in built them. Once both exist they stay until the application goes (InitServices builds
  // them only while one is missing), so a caller may use them after the lock.
  services::TriggerService* triggerService() const;
  services::ExporterService* exporterService() const;

  HeadlessApp& app_;
  logging::Logger logger_;
  Context ctx_;
  std::shared_ptr<Listeners> listeners_;
  // InitServices rebuilds the HeadlessApp's service fields; the other operations read them under the shared lock.
  mutable std::shared_mutex servicesMu_;
  std::mutex pickerMu_;
  std::function<Result<std::string>()> folderPicker_;
};

}  // namespace nolvo::app
