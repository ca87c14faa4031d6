/*
 * Builds the adapters that the trigger agents' loops work through.
 */
#include "triggers/store_adapters.h"

namespace nolvo::triggers {

AgentDependencies NewAgentDependencies(const client::ApiClient& api,
                                       std::shared_ptr<persistence::FileTaskStateStore> fileTaskStates,
                                       std::shared_ptr<persistence::EventsStore> events) {
  // `events` is copied here because the next statement moves it; the adapter and the dependencies
  // share one store.
  auto states = std::make_shared<FileTaskStateStoreAdapter>(std::move(fileTaskStates), events);
  return {std::make_shared<TasksClientAdapter>(api.Tasks), std::move(events),
          states, states};
}

}  // namespace nolvo::triggers
