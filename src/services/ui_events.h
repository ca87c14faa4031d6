// Where the configuration services send user-interface events ("triggersUpdated"). The desktop window sets a
// sink once it runs; headless and service mode never do, and then nothing is sent. Agents' status callbacks
// send from their own threads while the window may set the sink, so the sink lives behind a lock. The sink
// must return quickly and must not call back into a service or an agent: it runs under an agent's lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace nolvo::services {

inline constexpr std::string_view kTriggersUpdatedEvent = "triggersUpdated";

using UiEventSink = std::function<void(std::string_view eventName)>;

class UiEvents {
 public:
  void SetSink(UiEventSink sink) {
    std::lock_guard lock(mu_);
    sink_ = std::move(sink);
  }
  // Sends the event when a sink is set; otherwise does nothing.
  void Send(std::string_view eventName) const {
    UiEventSink sink;
    {
      std::lock_guard lock(mu_);
      sink = sink_;
    }
    if (sink) sink(eventName);
  }

 private:
  mutable std::mutex mu_;
  UiEventSink sink_;
};

}  // namespace nolvo::services
