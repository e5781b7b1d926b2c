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
#include "common/logger/logger.hpp"
#include "common/utils/tasks.hpp"
#include "execution/model/types.hpp"

namespace trevask::execution::service {

using InstanceList = std::vector<std::shared_ptr<model::MCPInstance>>;

// Publishes one server's instances as one started event.
using PublishFunc = std::function<Status(const Context& ctx, const std::string& server_name,
                                         const InstanceList& instances)>;

// Collects the instances of each server that become available within one window and publishes
// them together when the window ends. The first instance of a server opens its window; later
// ones ride along without extending it. Windows are timers on the given event loop; publishing
// runs on a task of its own, outside the lock, so a slow bus never holds up AddInstance.
// Thread-safe; the scheduler and the task group must outlive it.
class EventAggregator {
 public:
    EventAggregator(logger::Logger log, Duration window, PublishFunc publish,
                    utils::Scheduler& scheduler, utils::TaskGroup& tasks, Context ctx);

    void AddInstance(std::shared_ptr<model::MCPInstance> instance);

 private:
    void closeWindow(const std::string& server_name);

    std::mutex mutex_;
    std::map<std::string, InstanceList> buffer_;               // Guarded by mutex_.
    std::map<std::string, utils::Scheduler::TimerID> timers_;  // Guarded by mutex_.
    logger::Logger logger_;
    PublishFunc publish_fn_;
    const Duration aggregation_window_;
    utils::Scheduler& scheduler_;
    utils::TaskGroup& tasks_;
    Context ctx_;  // publishing stops with its owner
};

}  // namespace trevask::execution::service
