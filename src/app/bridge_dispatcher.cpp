/*
 * Turns a named operation and the JSON text of its arguments into a call on the application's
 * services, and the outcome into a reply of success flag and text. Dispatch checks the name and
 * parses the arguments, run picks the handler, and the handler checks its arguments, fetches its
 * service and returns a Result whose error text becomes the failed reply. The service pointers are
 * read under servicesMu_, which initServices holds exclusively while it builds them; until then
 * the trigger and exporter operations have no service to call. Events take a separate path, from
 * the services' sink through the shared listener set to the subscribers.
 */
#include "app/bridge_dispatcher.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "app/requeue_file.h"
#include "domain/json_text.h"
#include "fs/directory.h"
#include "logging/guard.h"
#include "util/huge_pages.h"
#include "viewmodels/file_task_state.h"
#include "viewmodels/path_bytes.h"

namespace nolvo::app {

using domain::Json;
using logging::F;

// Owned jointly by the dispatcher, the subscription handles and the event sinks, so it lives until
// the last of them is gone.
struct BridgeDispatcher::Listeners {
  std::mutex mu;
  // Ids only grow and are not reused, so a handle can erase no listener but its own.
  std::uint64_t nextId = 1;
  // Ordered by id, which makes delivery follow the order of subscription.
  std::map<std::uint64_t, std::function<void(std::string_view)>> byId;

  // Delivers under the lock, so that an unsubscribed listener is never called after its handle is gone.
  void Send(std::string_view event) {
    // The mutex is not recursive: a listener must not subscribe or drop a subscription from inside
    // its callback, and a slow one holds up every other sender.
    std::lock_guard lock(mu);
    for (const auto& [id, listener] : byId) listener(event);
  }
};

// The erase takes the listeners' mutex, so destruction waits for a delivery in progress on another
// thread; afterwards whatever the listener captured may go.
BridgeSubscription::~BridgeSubscription() {
  if (unsubscribe_) unsubscribe_();
}

namespace {

// Dispatch has made sure that args is an array, so its size is the argument count. GetTrigger with
// one argument gives "GetTrigger expects 2 arguments, got 1".
Status expectArgs(std::string_view op, const Json& args, std::size_t count) {
  if (args.size() != count) {
    return Fail("{} expects {} argument{}, got {}", op, count, count == 1 ? "" : "s", args.size());
  }
  return Ok();
}

// Call after expectArgs: at() throws for a missing index, which would surface as a panic reply.
// The index counts from 0, the message from 1.
Result<std::string> textArg(std::string_view op, const Json& args, std::size_t index) {
  const Json& arg = args.at(index);
  if (!arg.is_string()) return Fail("argument {} of {} must be a text", index + 1, op);
  return arg.get<std::string>();
}

// A file of ReprocessFiles: its path as text, or {"pathBytes": ...} as a status row gives it for a path that its
// text cannot name (the interface was shown U+FFFD in place of the bytes that are not UTF-8).
Result<std::string> trackedPathArg(const Json& file) {
  if (file.is_string()) return file.get<std::string>();
  // find is asked of objects only; for any other value end() stands in, so that bytes can be
  // compared below.
  const auto bytes = file.is_object() ? file.find("pathBytes") : file.end();
  // The object must hold pathBytes and nothing else. The order of the tests matters: bytes is
  // dereferenced only once it is known to be a member.
  if (!file.is_object() || file.size() != 1 || bytes == file.end() || !bytes->is_string()) {
    return Fail("argument 1 of ReprocessFiles must be a list of file paths");
  }
  auto path = viewmodels::PathFromBytes(bytes->get<std::string>());
  if (!path) return Wrapf(path.error(), "argument 1 of ReprocessFiles");
  return path;
}

// The trigger look-up of the file status view model over one listing of the trigger service, so that a call of
// GetFileTaskStates refreshes the service once instead of once per record.
class ListedTriggers final : public viewmodels::TriggerGetter {
 public:
  // The id is copied as the key before the trigger is moved into the value, as a pair builds its
  // first member first. Of two triggers with the same id the first stays.
  explicit ListedTriggers(std::vector<domain::Trigger> triggers) {
    for (auto& trigger : triggers) byId_.emplace(trigger.ID, std::move(trigger));
  }
  Result<domain::Trigger> GetTrigger(const Context&, const domain::TriggerId& id) override {
    auto it = byId_.find(id);
    // getFileTaskStates recognises this very error and skips the record, so another error here
    // would fail the whole listing.
    if (it == byId_.end()) return Fail(services::ErrTriggerNotFound);
    return it->second;
  }

 private:
  std::map<domain::TriggerId, domain::Trigger> byId_;
};

}  // namespace

// One cancellable context serves all service calls made through this dispatcher.
BridgeDispatcher::BridgeDispatcher(HeadlessApp& app, logging::Logger logger)
    : app_(app),
      logger_(std::move(logger)),
      ctx_(Context::WithCancel(Context::Background())),
      listeners_(std::make_shared<Listeners>()) {}

// Cancels the calls still holding the context; the listener set stays alive for sinks and handles
// that share it.
BridgeDispatcher::~BridgeDispatcher() { ctx_.Cancel(); }

// An exact, case-sensitive match against the list of operations.
bool BridgeDispatcher::Knows(std::string_view operation) const {
  return std::ranges::find(kBridgeOperations, operation) != std::end(kBridgeOperations);
}

std::unique_ptr<BridgeSubscription> BridgeDispatcher::Subscribe(std::function<void(std::string_view event)> listener) {
  std::uint64_t id = 0;
  {
    // Taking the id and storing the listener under one lock keeps two simultaneous subscribers
    // from getting the same id.
    std::lock_guard lock(listeners_->mu);
    id = listeners_->nextId++;
    listeners_->byId.emplace(id, std::move(listener));
  }
  // The closure shares ownership of the set, so the handle may be destroyed after the dispatcher.
  return std::unique_ptr<BridgeSubscription>(new BridgeSubscription([listeners = listeners_, id] {
    std::lock_guard lock(listeners->mu);
    listeners->byId.erase(id);
  }));
}

// Replaces any earlier picker; an empty function makes SelectFolder report that there is no
// chooser.
void BridgeDispatcher::SetFolderPicker(std::function<Result<std::string>()> picker) {
  std::lock_guard lock(pickerMu_);
  folderPicker_ = std::move(picker);
}

// Takes servicesMu_ shared, so the caller must not hold it. A service that does not exist yet is
// passed over, which is why initServices calls this again once they are built.
void BridgeDispatcher::AttachEventSink() {
  std::shared_lock lock(servicesMu_);
  // The sink holds the listener set, not the dispatcher: agents may outlive the dispatcher.
  auto sink = [listeners = listeners_](std::string_view event) { listeners->Send(event); };
  if (app_.TriggerService()) app_.TriggerService()->SetAppContext(sink);
  if (app_.ExporterService()) app_.ExporterService()->SetAppContext(sink);
}

// Final for this dispatcher: the context is never renewed, so later operations hand the services a
// cancelled one too.
void BridgeDispatcher::CancelOperations() { ctx_.Cancel(); }

// The lock covers only the reading of the pointer against initServices; the service is used after
// it is released and stays the application's. Null means not built yet.
services::TriggerService* BridgeDispatcher::triggerService() const {
  std::shared_lock lock(servicesMu_);
  return app_.TriggerService();
}

services::ExporterService* BridgeDispatcher::exporterService() const {
  std::shared_lock lock(servicesMu_);
  return app_.ExporterService();
}

// Every failure becomes a reply with false and a text, except for DirectoryExists, which answers a
// plain "false" to malformed arguments and exceptions alike.
BridgeReply BridgeDispatcher::Dispatch(std::string_view operation, std::string_view argumentsJson) {
  if (!Knows(operation)) return {false, fmt::format("unknown operation \"{}\"", operation)};
  try {
    // Empty text counts as no arguments, so IsLoggedIn may be sent with "" as well as "[]".
    Json args = Json::array();
    if (!argumentsJson.empty()) {
      try {
        args = Json::parse(argumentsJson);
      } catch (const Json::exception& e) {
        if (operation == "DirectoryExists") return {true, "false"};
        return {false, fmt::format("{}: the arguments are not JSON: {}", operation, e.what())};
      }
      if (!args.is_array()) {
        if (operation == "DirectoryExists") return {true, "false"};
        return {false, fmt::format("{}: the arguments must be a JSON array", operation)};
      }
    }
    return run(operation, args);
  } catch (...) {
    // Both this and CurrentExceptionText need the exception still being handled, so they belong
    // inside the catch block.
    LogPanic(logger_);
    if (operation == "DirectoryExists") return {true, "false"};
    return {false, fmt::format("panic: {}", CurrentExceptionText())};
  }
}

// Handlers come in two kinds: those in the first table write their JSON text themselves and it is
// passed on as it is; the others return a value that is serialised here.
BridgeReply BridgeDispatcher::run(std::string_view op, const Json& args) {
  using TextHandler = Result<std::string> (BridgeDispatcher::*)(Args);
  // Built once, on first use. The keys are views of string literals, which last as long as the
  // program.
  static const std::unordered_map<std::string_view, TextHandler> kTextHandlers = {
      {"GetEvents", &BridgeDispatcher::getEvents},
      {"GetFileTaskStates", &BridgeDispatcher::getFileTaskStates},
  };
  if (auto text = kTextHandlers.find(op); text != kTextHandlers.end()) {
    Result<std::string> result = (this->*text->second)(args);
    if (!result) return {false, result.error().Text()};
    return {true, std::move(*result)};
  }
  using Handler = Result<Json> (BridgeDispatcher::*)(Args);
  static const std::unordered_map<std::string_view, Handler> kHandlers = {
      {"IsLoggedIn", &BridgeDispatcher::isLoggedIn},
      {"RetrieveKey", &BridgeDispatcher::retrieveKey},
      {"InitServices", &BridgeDispatcher::initServices},
      {"GetTriggers", &BridgeDispatcher::getTriggers},
      {"GetTrigger", &BridgeDispatcher::getTrigger},
      {"SaveTrigger", &BridgeDispatcher::saveTrigger},
      {"GetExporters", &BridgeDispatcher::getExporters},
      {"GetExporter", &BridgeDispatcher::getExporter},
      {"SaveExporter", &BridgeDispatcher::saveExporter},
      {"GetEvent", &BridgeDispatcher::getEvent},
      {"ReprocessFiles", &BridgeDispatcher::reprocessFiles},
      {"SelectFolder", &BridgeDispatcher::selectFolder},
      {"DirectoryExists", &BridgeDispatcher::directoryExists},
  };
  // at() throws for a name in neither table, so an operation added to kBridgeOperations needs an
  // entry in one of them; otherwise Dispatch answers its calls with a panic text.
  Result<Json> result = (this->*kHandlers.at(op))(args);
  if (!result) return {false, result.error().Text()};
  return {true, domain::JsonText(*result)};  // a name that is not UTF-8 never fails the call
}

Result<Json> BridgeDispatcher::isLoggedIn(Args args) {
  if (auto ok = expectArgs("IsLoggedIn", args, 0); !ok) return Fail(ok.error());
  const auto& auth = app_.AuthService();
  // Before the application has started there is no auth service, and the answer is false rather
  // than an error.
  return Json(auth && auth->IsLoggedIn());
}

Result<Json> BridgeDispatcher::retrieveKey(Args args) {
  if (auto ok = expectArgs("RetrieveKey", args, 1); !ok) return Fail(ok.error());
  auto code = textArg("RetrieveKey", args, 0);
  if (!code) return Fail(code.error());
  const auto& auth = app_.AuthService();
  if (!auth) return Fail("the application has not started");
  if (auto redeemed = auth->RedeemCode(*code); !redeemed) return Fail(redeemed.error());
  // A JSON null is the success reply of operations that have nothing to return.
  return Json(nullptr);
}

Result<Json> BridgeDispatcher::initServices(Args args) {
  if (auto ok = expectArgs("InitServices", args, 0); !ok) return Fail(ok.error());
  {
    // Exclusive, so a simultaneous second call waits here and then finds the services built.
    std::unique_lock lock(servicesMu_);
    // A second sign-in (another browser tab, a repeated click) must not build a second set of agents next to
    // the running ones: they would contend for the same folders.
    if (!(app_.TriggerService() && app_.ExporterService())) {
      // After a failure the test above still sees a service missing, so the next call tries again.
      if (auto ready = app_.InitServices(); !ready) {
        logger_.Error(ready.error().Text());
        return Fail(ready.error());
      }
    }
  }
  // Must come after the lock's scope: AttachEventSink locks servicesMu_ itself, and this thread
  // holding it exclusively would deadlock. It also runs when the services were already there.
  AttachEventSink();
  return Json(nullptr);
}

Result<Json> BridgeDispatcher::getTriggers(Args args) {
  if (auto ok = expectArgs("GetTriggers", args, 0); !ok) return Fail(ok.error());
  services::TriggerService* service = nullptr;
  {
    // The load error and the pointer are read under one lock, so both belong to the same state of
    // initialisation. The error goes first, as it says more than ErrServicesNotReady.
    std::shared_lock lock(servicesMu_);
    if (app_.TriggerLoadErr()) return Fail(*app_.TriggerLoadErr());
    service = app_.TriggerService();
  }
  if (!service) return Fail(ErrServicesNotReady);
  auto triggers = service->GetTriggers(ctx_);
  if (!triggers) return Fail(triggers.error());
  // Starting from an array makes an empty listing "[]" and not null.
  Json list = Json::array();
  for (const auto& trigger : *triggers) list.push_back(trigger);
  return list;
}

Result<Json> BridgeDispatcher::getTrigger(Args args) {
  if (auto ok = expectArgs("GetTrigger", args, 2); !ok) return Fail(ok.error());
  auto project = textArg("GetTrigger", args, 0);
  if (!project) return Fail(project.error());
  auto trigger = textArg("GetTrigger", args, 1);
  if (!trigger) return Fail(trigger.error());
  auto service = triggerService();
  if (!service) return Fail(ErrServicesNotReady);
  auto id = domain::NewTriggerIdFrom(*project, *trigger);
  if (!id) return Fail(id.error());
  auto found = service->GetTrigger(ctx_, *id);
  if (!found) return Fail(found.error());
  return Json(*found);
}

Result<Json> BridgeDispatcher::saveTrigger(Args args) {
  if (auto ok = expectArgs("SaveTrigger", args, 1); !ok) return Fail(ok.error());
  // The argument is decoded before the service is looked up, so a malformed trigger is reported
  // even while the services are missing.
  auto trigger = domain::FromJson<domain::Trigger>(args[0]);
  if (!trigger) return Fail(trigger.error());
  auto service = triggerService();
  if (!service) return Fail(ErrServicesNotReady);
  if (auto saved = service->SaveTrigger(ctx_, *trigger); !saved) return Fail(saved.error());
  return Json(nullptr);
}

Result<Json> BridgeDispatcher::getExporters(Args args) {
  if (auto ok = expectArgs("GetExporters", args, 0); !ok) return Fail(ok.error());
  auto service = exporterService();
  if (!service) return Fail(ErrServicesNotReady);
  auto exporters = service->GetExporters(ctx_);
  if (!exporters) return Fail(exporters.error());
  Json list = Json::array();
  for (const auto& exporter : *exporters) list.push_back(exporter);
  return list;
}

Result<Json> BridgeDispatcher::getExporter(Args args) {
  if (auto ok = expectArgs("GetExporter", args, 2); !ok) return Fail(ok.error());
  auto project = textArg("GetExporter", args, 0);
  if (!project) return Fail(project.error());
  auto exporter = textArg("GetExporter", args, 1);
  if (!exporter) return Fail(exporter.error());
  auto service = exporterService();
  if (!service) return Fail(ErrServicesNotReady);
  auto id = domain::NewExporterIdFrom(*project, *exporter);
  if (!id) return Fail(id.error());
  auto found = service->GetExporter(ctx_, *id);
  if (!found) return Fail(found.error());
  return Json(*found);
}

Result<Json> BridgeDispatcher::saveExporter(Args args) {
  if (auto ok = expectArgs("SaveExporter", args, 1); !ok) return Fail(ok.error());
  auto exporter = domain::FromJson<domain::Exporter>(args[0]);
  if (!exporter) return Fail(exporter.error());
  auto service = exporterService();
  if (!service) return Fail(ErrServicesNotReady);
  if (auto saved = service->SaveExporter(ctx_, *exporter); !saved) return Fail(saved.error());
  return Json(nullptr);
}

Result<std::string> BridgeDispatcher::getEvents(Args args) {
  if (auto ok = expectArgs("GetEvents", args, 0); !ok) return Fail(ok.error());
  const auto& store = app_.EventsStore();
  if (!store) return Fail("the application has not started");
  // Written row by row: a list of a hundred thousand events would take more memory (and time) than its text.
  // Close to a kilobyte per event, most of it the three empty detail records every event carries. Sized once
  // from the first event, the text is not copied while it grows (the count is a guess: events may come and go).
  const std::size_t count = store->Count().value_or(0);
  // A size of 1, the bracket alone, means below that no event has been written yet.
  std::string text = "[";
  auto visited = store->VisitEvents([&text, count](const domain::Event& event) -> Status {
    if (text.size() == 1) {
      // The spare 64 bytes per event allow for longer ones, the 2 for the brackets. With 1000
      // events and a hint of 900 this reserves 1000 * 964 + 2 = 964002 bytes. A failed count gives
      // 0 and the text simply grows.
      text.reserve(count * (domain::JsonTextSizeHint(event) + 64) + 2);
      // Follows the reserve, since the advice concerns the buffer just allocated; a later
      // reallocation would leave it behind.
      AdviseHugePages(text.data(), text.capacity());
    }
    if (text.size() > 1) text += ',';
    domain::AppendJsonText(text, event);
    return Ok();
  });
  if (!visited) return Fail(visited.error());
  // The store hands over no list for an empty table; the interface expects null then.
  if (text.size() == 1) return std::string("null");
  text += ']';
  return text;
}

Result<Json> BridgeDispatcher::getEvent(Args args) {
  if (auto ok = expectArgs("GetEvent", args, 1); !ok) return Fail(ok.error());
  auto text = textArg("GetEvent", args, 0);
  if (!text) return Fail(text.error());
  auto id = domain::NewEntityIdFrom(*text);
  if (!id) return Fail(id.error());
  const auto& store = app_.EventsStore();
  if (!store) return Fail("the application has not started");
  auto event = store->Get(*id);
  if (!event) return Fail(event.error());
  return Json(*event);
}

Result<std::string> BridgeDispatcher::getFileTaskStates(Args args) {
  if (auto ok = expectArgs("GetFileTaskStates", args, 0); !ok) return Fail(ok.error());
  auto service = triggerService();
  if (!service) return Fail(ErrServicesNotReady);
  const auto& store = app_.FileTaskStateStore();
  if (!store) return Fail(ErrServicesNotReady);

  logger_.Debug("GetFileTaskStates starting");
  auto records = store->GetAll();
  if (!records) {
    logger_.Error(fmt::format("GetFileTaskStates error: {}", records.error().Text()));
    return Fail(records.error());
  }
  std::string list = "[";
  // Without records the trigger service is not asked at all and the reply is "[]".
  if (!records->empty()) {
    // A guess of 384 bytes per record, 384000 for 1000 records; longer rows only cost a
    // reallocation.
    list.reserve(records->size() * 384);
    auto triggers = service->GetTriggers(ctx_);
    if (!triggers) {
      logger_.Error(fmt::format("GetFileTaskStates error: {}", triggers.error().Text()));
      return Fail(triggers.error());
    }
    // Declared before the factory that is built on it, so it is destroyed after it.
    ListedTriggers listed(std::move(*triggers));
    const viewmodels::FileTaskStateFactory factory(listed);
    for (const auto& record : *records) {
      auto vm = factory.Create(ctx_, record);
      if (!vm) {
        // A record whose trigger is no longer listed is left out; any other error fails the whole
        // call.
        if (Is(vm.error(), services::ErrTriggerNotFound)) {
          logger_.Info(fmt::format("GetFileTaskStates trigger not found, continuing: {}", record.TriggerId.String()));
          continue;
        }
        logger_.Error(fmt::format("GetFileTaskStates error: {}", vm.error().Text()));
        return Fail(vm.error());
      }
      // Goes by the text's length, not the record's position: when the first record is skipped,
      // the second must not begin with a comma.
      if (list.size() > 1) list += ',';
      viewmodels::AppendJsonText(list, *vm);
    }
  }
  list += ']';
  logger_.Debug("GetFileTaskStates completing");
  return list;
}

Result<Json> BridgeDispatcher::reprocessFiles(Args args) {
  if (auto ok = expectArgs("ReprocessFiles", args, 1); !ok) return Fail(ok.error());
  const Json& listed = args[0];
  // Null is taken as an empty list: nothing to do, and a success.
  if (listed.is_null()) return Json(nullptr);
  if (!listed.is_array()) return Fail("argument 1 of ReprocessFiles must be a list of file paths");
  std::vector<std::string> paths;
  paths.reserve(listed.size());
  // All paths are read before the first file is requeued, so one malformed entry fails the call
  // with nothing changed.
  for (const Json& file : listed) {
    auto path = trackedPathArg(file);
    if (!path) return Fail(path.error());
    paths.push_back(std::move(*path));
  }
  const auto& store = app_.FileTaskStateStore();
  if (!store) return Fail("the application has not started");
  for (const std::string& path : paths) {
    auto* folders = app_.TriggerFolders();
    auto* ledger = app_.Ledger();
    if (!folders || !ledger) return Fail(ErrServicesNotReady);
    auto requeued = RequeueTrackedFile(*ledger, *folders, path);
    // As finds this one error type; the other failures end the loop below.
    if (!requeued && requeued.error().As<TrackedFileGone>() != nullptr) {
      // Nothing to retry; the others still are.
      logger_.Info(fmt::format("File '{}' is no longer in its watched folder; its record was removed", path),
                   {F("file", path)});
      continue;
    }
    // Stops at the first real failure without undoing earlier files: if the second of three fails,
    // the first stays queued and the third is not tried.
    if (!requeued) {
      logger_.Error(fmt::format("ReprocessFiles error: {}", requeued.error().Text()));
      return Fail(requeued.error());
    }
    logger_.Info(fmt::format("File '{}' is queued for processing again as '{}'", path, *requeued),
                 {F("file", *requeued)});
  }
  return Json(nullptr);
}

Result<Json> BridgeDispatcher::selectFolder(Args args) {
  if (auto ok = expectArgs("SelectFolder", args, 0); !ok) return Fail(ok.error());
  std::function<Result<std::string>()> picker;
  {
    // The picker is copied under the lock and called outside it, so a chooser left open does not
    // block SetFolderPicker.
    std::lock_guard lock(pickerMu_);
    picker = folderPicker_;
  }
  if (!picker) return Fail("there is no folder chooser in this interface; type the folder's path instead");
  auto chosen = picker();
  if (!chosen) return Fail(chosen.error());
  return Json(*chosen);
}

Result<Json> BridgeDispatcher::directoryExists(Args args) {
  // Wrong arguments answer false instead of failing, in line with Dispatch's treatment of this
  // operation.
  if (args.size() != 1 || !args[0].is_string()) return Json(false);
  auto exists = fs::DirectoryOrFileExists(args[0].get<std::string>());
  // An error from the look-up also counts as false.
  return Json(exists && *exists);
}

}  // namespace nolvo::app
