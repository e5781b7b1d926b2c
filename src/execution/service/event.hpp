#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/core/tasks.hpp"
#include "common/logger/logger.hpp"
#include "execution/model/types.hpp"
#include "execution/service/environment.hpp"

namespace trevask::execution::service {

using InstanceList = std::vector<std::shared_ptr<model::MCPInstance>>;

// Publishes one server's instances as one started event.
using PublishFunc = std::function<Status(const Context& ctx, const std::string& server_name,
                                         const InstanceList& instances)>;

// Collects the instances of each server that become available within one window and publishes
// them together when the window ends. The first instance of a server opens its window; later
// ones ride along without extending it. Windows are timers; publishing runs on a spawned task,
// outside the lock, so a slow bus never holds up AddInstance. Thread-safe; the timers must
// outlive it.
class EventAggregator {
 public:
    // Windows publish with ctx, which ends when the service stops.
    EventAggregator(logger::Logger log, Duration window, PublishFunc publish, Timers& timers,
                    Spawn spawn, Context ctx);
    // Cancels the windows' timers; one firing right now must have been stopped by the owner.
    ~EventAggregator();
    EventAggregator(const EventAggregator&) = delete;
    EventAggregator& operator=(const EventAggregator&) = delete;

    void AddInstance(std::shared_ptr<model::MCPInstance> instance);
    // Closes every open window at once and publishes it on the caller's thread with ctx, so
    // that nothing waiting in a window is lost when the service stops.
    void Flush(const Context& ctx);

 private:
    void closeWindow(const std::string& server_name);
    void publish(const Context& ctx, const std::string& server_name, const InstanceList& instances);

    std::mutex mutex_;
    std::map<std::string, InstanceList> buffer_;     // Guarded by mutex_.
    std::map<std::string, Timers::TimerID> timers_;  // Guarded by mutex_.
    logger::Logger logger_;
    PublishFunc publish_fn_;
    const Duration aggregation_window_;
    Timers& scheduler_;
    Spawn spawn_;
    Context ctx_;
};

}  // namespace trevask::execution::service
